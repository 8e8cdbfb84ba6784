#pragma once

#include "Discovery/DiskInfo.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace Dispatch {
class SerialQueue;
}

// The drives and volumes of the machine, as diskutil and hdiutil tell them.
// Stateless: every operation runs the tools again. All operations except
// scanDisks and detachSharedSupportVolumes block the calling thread for one
// or more tool runs; call them off the main thread. Lookups never fail with
// an error: a failed or unexpected tool run gives none, an empty list or 0.
namespace DiskUtility {

// What a failed operation reports: the system's description of the failure.
struct Error {
    QString description;
    bool operator==(const Error &) const = default;
};

// Either a value or the error that prevented it.
template <typename T>
using Result = std::variant<T, Error>;

// Message and percentage (0 to 100). Called from several threads at once.
using ProgressCallback = std::function<void(const QString &message, double percent)>;
using ScanCompletion = std::function<void(const Result<QList<DiskInfo>> &result)>;
using DetachCompletion = std::function<void(const Result<qint64> &result)>;

// ---- Drive and volume scan ----

// Returns at once; the scan runs on a global user-initiated worker. Both
// callbacks are called from background threads, the completion exactly once.
void scanDisks(ProgressCallback progress, ScanCompletion completion);

// The scan itself, synchronous. Fails only when diskutil cannot be started.
Result<QList<DiskInfo>> listDisks(const ProgressCallback &progress);

// Examines one entry of "diskutil list -plist"'s "AllDisksAndPartitions" and
// appends its qualifying volumes to `results`. `counter` and `results` are
// only touched on `resultQueue`.
void examineDisk(Dispatch::SerialQueue &resultQueue, qint64 &counter, qint64 total, const QVariantMap &disk,
                 const ProgressCallback &progress, QList<DiskInfo> &results);

// The volumes found by listing "/Volumes" when diskutil's list yields none.
QList<DiskInfo> scanVolumesFallback(const ProgressCallback &progress);

// Whether the drive of a device identifier or volume path is removable or
// external. False when diskutil cannot tell.
bool isRemovable(const QString &deviceOrPath);
// The same judgement on a dictionary of "diskutil info -plist".
bool isRemovableInfo(const QVariantMap &info);

// The volume entries of one "AllDisksAndPartitions" entry: its "Partitions"
// when that holds any, otherwise its "APFSVolumes" (a container lists an
// empty "Partitions" beside its volumes). None when it has neither list.
std::optional<QList<QVariantMap>> volumeEntries(const QVariantMap &disk);

// Whether the volume mounted at `mountPoint` (a macOS path) holds a system.
bool hasMacOSInstalled(const QString &mountPoint);

// (total bytes, free bytes) of the file system mounted at `mountPoint`.
Result<std::pair<qint64, qint64>> volumeSizes(const QString &mountPoint);

// The bytes an ordinary user may still write on the volume that holds the
// existing macOS path `path`; none when that cannot be read. On a simulated
// Mac the figure is that of the simulated volume mounted at the longest
// mount point holding the path, as "diskutil info" reports its "FreeSpace".
std::optional<qint64> availableCapacity(const QString &path);

// The mount point of the mounted volume that holds the path `path` (a macOS
// path or its real form): the longest mount point that contains the path
// with its links and ".." resolved, names compared without regard to case
// as on a Mac volume. None when no listed volume holds it; an error when
// diskutil cannot list the volumes.
Result<std::optional<QString>> mountPointHolding(const QString &path);

// ---- One device or drive ----

// The layout of the drive that holds a volume, as the multi-installer flows
// need it.
struct MultiInstallerTarget {
    // The physical whole disk, e.g. "disk4", and its size in bytes.
    QString wholeDisk;
    qint64 wholeDiskSize = 0;
    // The partition that holds the volume (for an APFS volume, its
    // container's physical store); none when the volume is the whole disk or
    // the partition table cannot be read.
    std::optional<QString> partition;
    qint64 partitionSize = 0;
    // The disk's other partitions without EFI partitions, in diskutil's order.
    QStringList otherPartitions;
    // Names of the volumes of the APFS container that holds the volume.
    QStringList containerVolumes;

    bool operator==(const MultiInstallerTarget &) const = default;
};

// "/usr/sbin/diskutil" with `arguments`; its output as a dictionary, or none.
std::optional<QVariantMap> runDiskutilPlist(const QStringList &arguments);
// "diskutil info -plist X" for a device identifier or path X.
std::optional<QVariantMap> diskInfo(const QString &deviceOrPath);
// "TotalSize", else "Size", else 0.
qint64 sizeValue(const QVariantMap &dictionary);
// The first "APFSPhysicalStore" of "APFSPhysicalStores".
std::optional<QString> apfsPhysicalStore(const QVariantMap &dictionary);
// The physical whole disk that holds X and its size; an APFS volume resolves
// to the disk of its container's physical store.
std::optional<std::pair<QString, qint64>> wholeDisk(const QString &deviceOrPath);
// The device identifiers of `partitions` except `chosenPartition` and EFI.
QStringList otherPartitions(const QList<QVariantMap> &partitions, const QString &chosenPartition);
std::optional<MultiInstallerTarget> multiInstallerTarget(const QString &deviceIdentifier);
// None when X is not mounted or the lookup fails.
std::optional<QString> mountPoint(const QString &deviceOrPath);
// None when X is no volume or the lookup fails.
std::optional<QString> deviceIdentifier(const QString &deviceOrPath);

// ---- Installer "Shared Support" images ----

// "/usr/bin/hdiutil" with `arguments`: (exit status, standard output and
// error together). (-1, the reason) when it cannot be started.
std::pair<qint32, QString> runHdiutil(const QStringList &arguments);
// Mount points under "/Volumes/" of attached installer SharedSupport.dmg images.
QStringList sharedSupportMountPoints();
// Detaches them; gives those actually detached.
QStringList detachSharedSupportVolumesSynchronously();
// Detaches them on a global user-initiated worker and calls `completion`
// there, once, with the number detached.
void detachSharedSupportVolumes(DetachCompletion completion);

} // namespace DiskUtility

// The whole-disk part of a device identifier: "disk12s3" -> "disk12". An
// identifier that does not start with "disk<digits>" is returned unchanged.
QString wholeDiskIdentifier(const QString &identifier);
