/*
 * Wraps the diskutil and hdiutil command-line tools to find volumes that can take installer media,
 * measure them, and describe the drive around a chosen volume. Each query runs a tool, parses its
 * property-list output into QVariant maps, and reads keys through typed helpers that yield nothing
 * when a key is missing or holds another type. A scan examines the disks of "diskutil list" on up
 * to four threads that share a serial queue for the progress counter and the result appends, then
 * reads /Volumes when nothing was found. Other functions resolve whole disks, APFS physical stores
 * and mount points, and detach installer Shared Support images.
 */
#include "Discovery/DiskUtility.h"

#include "Platform/Dispatch.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/ToolRunner.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/statvfs.h>

namespace DiskUtility {
namespace {

const QString kDiskutil = QStringLiteral("/usr/sbin/diskutil");
const QString kHdiutil = QStringLiteral("/usr/bin/hdiutil");

// At most this many disks are examined at once.
constexpr int kMaxConcurrentDisks = 4;

// ---- Tool runs ----

using ErrorOutput = ToolRunner::ErrorOutput;

// Starts the tool directly (no shell) and reads its standard output to the
// end. The tool's path is the macOS one; on the simulated Mac it maps to a
// stand-in.
ToolRunner::Result runTool(const QString &macPath, const QStringList &arguments, ErrorOutput errorOutput)
{
    // Only the error-output handling varies between callers: Inherit for the scan and the lookups
    // that log, Discard for quiet lookups, Merge for hdiutil so its messages land in the text
    // runHdiutil returns.
    ToolRunner::Options options;
    options.errorOutput = errorOutput;
    return ToolRunner::run(macPath, arguments, options);
}

// ---- Property-list values ----

std::optional<QVariantMap> asDictionary(const QVariant &value)
{
    // Checks the stored type rather than convertibility, so a string or list never turns into an
    // empty map.
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

// An array whose every element is a dictionary.
std::optional<QList<QVariantMap>> asDictionaryArray(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QList<QVariantMap> result;
    const QVariantList list = value.toList();
    result.reserve(list.size());
    for (const QVariant &item : list) {
        // One element that isn't a dictionary rejects the whole array rather than being skipped,
        // so callers see nullopt exactly as if the key were absent.
        if (item.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        result.append(item.toMap());
    }
    return result;
}

std::optional<QString> stringValue(const QVariantMap &dictionary, const QString &key)
{
    const auto it = dictionary.constFind(key);
    // A key present with another type, such as a number under "DeviceIdentifier", counts as
    // missing.
    if (it == dictionary.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

std::optional<bool> boolValue(const QVariantMap &dictionary, const QString &key)
{
    const auto it = dictionary.constFind(key);
    // An integer 0 or 1 does not count as a bool here; only a stored Bool does.
    if (it == dictionary.constEnd() || it->typeId() != QMetaType::Bool)
        return std::nullopt;
    return it->toBool();
}

std::optional<qint64> numberValue(const QVariantMap &dictionary, const QString &key)
{
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd())
        return std::nullopt;
    // Property-list integers may arrive as any integral QVariant type, so all are accepted; reals
    // are truncated toward zero, so 1023.9 becomes 1023.
    switch (it->typeId()) {
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
        return it->toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return static_cast<qint64>(it->toDouble());
    default:
        return std::nullopt;
    }
}

// The property-list dictionary a successful diskutil run printed.
std::optional<QVariantMap> parseDictionary(const ToolRunner::Result &run)
{
    // A tool that failed to launch or exited non-zero gives nullopt, the same as output that isn't
    // a dictionary, so callers cannot tell these cases apart.
    if (!run.launched || run.status != 0)
        return std::nullopt;
    const auto parsed = Plist::parse(run.output);
    if (!parsed)
        return std::nullopt;
    return asDictionary(*parsed);
}

QStringList physicalStores(const QVariantMap &dictionary)
{
    QStringList stores;
    // Stores without a text "APFSPhysicalStore" are skipped; an entry that isn't a dictionary
    // drops the whole list.
    if (const auto entries = asDictionaryArray(dictionary.value(QStringLiteral("APFSPhysicalStores")))) {
        for (const QVariantMap &entry : *entries) {
            if (const auto store = stringValue(entry, QStringLiteral("APFSPhysicalStore")))
                stores.append(*store);
        }
    }
    return stores;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool showInternalDisks()
{
    // Read on every call, so a change to the setting applies to the next volume examined, even in
    // the middle of a scan.
    return UserDefaults::standard().boolForKey(AppSettings::Keys::showInternalDisks);
}

// Volumes a disk scan never offers: the system's helper volumes.
bool isHiddenSystemVolumeName(const QString &name)
{
    // Matched by exact, case-sensitive name, so a volume called "recovery" is still offered.
    static const QStringList names = {
        QStringLiteral("Shared Support"), QStringLiteral("Recovery"), QStringLiteral("VM"),
        QStringLiteral("Preboot"),        QStringLiteral("Update"),   QStringLiteral("Hardware"),
        QStringLiteral("iSCSI"),
    };
    return names.contains(name);
}

// Trailing slashes are dropped except for a lone "/", so "/Volumes/USB/" gives "USB" and "/" gives
// "/"; text without a slash comes back whole.
QString lastPathComponent(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || trimmed.size() == 1)
        return trimmed;
    return trimmed.mid(slash + 1);
}

// Adds a slash only when it is missing: "/Volumes" and "/Volumes/" with "USB" both give
// "/Volumes/USB".
QString appendingPath(const QString &directory, const QString &component)
{
    return directory.endsWith(QLatin1Char('/')) ? directory + component
                                                : directory + QLatin1Char('/') + component;
}

} // namespace

// ---- Drive and volume scan ----

void scanDisks(ProgressCallback progress, ScanCompletion completion)
{
    // Runs on a global queue at user-initiated priority; completion is called on that background
    // thread, and progress also from the worker threads, never on the caller's thread.
    Dispatch::global(
        [progress = std::move(progress), completion = std::move(completion)] {
            completion(listDisks(progress));
        },
        Dispatch::QoS::UserInitiated);
}

Result<QList<DiskInfo>> listDisks(const ProgressCallback &progress)
{
    // Every report passes through this guard, so an empty progress callback is allowed.
    const auto report = [&](double percent, const QString &message) {
        if (progress)
            progress(message, percent);
    };

    report(5, QStringLiteral("Starting disk scan"));
    report(10, QStringLiteral("Running diskutil command"));
    // Only a failure to launch diskutil is an error; a non-zero exit or unreadable output leaves
    // the list empty and leads to the /Volumes fallback.
    const ToolRunner::Result run = runTool(kDiskutil, {QStringLiteral("list"), QStringLiteral("-plist")}, ErrorOutput::Inherit);
    if (!run.launched)
        return Error{run.launchError};
    report(20, QStringLiteral("Processing disk information"));

    QList<DiskInfo> results;
    if (run.status == 0) {
        report(30, QStringLiteral("Parsing property list data"));
        std::optional<QList<QVariantMap>> disks;
        if (const auto parsed = Plist::parse(run.output)) {
            if (const auto dictionary = asDictionary(*parsed))
                disks = asDictionaryArray(dictionary->value(QStringLiteral("AllDisksAndPartitions")));
        }
        if (disks) {
            // Progress runs from 40 to 65 across the disks: examineDisk maps the n-th disk of
            // total to 40 + n/total*25, so disk 2 of 4 reports 52.5.
            const qint64 total = disks->size();
            report(40, QStringLiteral("Found %1 disks to examine").arg(total));

            qint64 counter = 0;
            // The queue serializes the shared counter and the appends of the workers.
            Dispatch::SerialQueue resultQueue(QStringLiteral("com.fernolith.resultQueue"));
            // The operation queue: workers take the entries in list order,
            // never more than four disks at once.
            // Each entry's volumes are kept apart, so that the list keeps
            // diskutil's order whichever worker finishes first.
            std::atomic<qsizetype> next{0};
            // One slot per disk, indexed like the list, so each worker writes only into the slot
            // of an index it claimed.
            std::vector<QList<DiskInfo>> found(size_t(disks->size()));
            const auto worker = [&] {
                for (;;) {
                    // fetch_add hands out each index exactly once; a worker stops at the first
                    // index past the end.
                    const qsizetype index = next.fetch_add(1);
                    if (index >= disks->size())
                        return;
                    examineDisk(resultQueue, counter, total, disks->at(index), progress, found[size_t(index)]);
                }
            };
            std::vector<std::thread> workers;
            // Never more threads than disks: one disk starts one thread, and an empty list starts
            // none and leaves found empty.
            const int workerCount = int(std::min<qsizetype>(kMaxConcurrentDisks, disks->size()));
            workers.reserve(workerCount);
            for (int i = 0; i < workerCount; ++i)
                workers.emplace_back(worker);
            // All workers are joined before the slots are read, because counter, next and found
            // live in this stack frame and the lambda holds them by reference.
            for (std::thread &thread : workers)
                thread.join();
            // Concatenating the slots in index order keeps diskutil's disk order.
            for (const QList<DiskInfo> &entry : found)
                results.append(entry);
        }
    }

    // An empty result from any cause, including a scan that ran but filtered out every volume,
    // triggers the /Volumes fallback.
    if (results.isEmpty())
        results = scanVolumesFallback(progress);

    // The count covers every volume kept, internal ones included when the setting lets them
    // through.
    report(100, QStringLiteral("Disk scan complete, found %1 removable disks").arg(results.size()));
    return results;
}

void examineDisk(Dispatch::SerialQueue &resultQueue, qint64 &counter, qint64 total, const QVariantMap &disk,
                 const ProgressCallback &progress, QList<DiskInfo> &results)
{
    const auto report = [&](double percent, const QString &message) {
        if (progress)
            progress(message, percent);
    };

    qint64 n = 0;
    // The counter advances under the queue before the identifier check, so a disk without an
    // identifier still moves the progress count.
    resultQueue.sync([&] { n = ++counter; });

    const auto device = stringValue(disk, QStringLiteral("DeviceIdentifier"));
    if (!device)
        return;
    const double percent = 40.0 + (double(n) / double(total)) * 25.0;
    report(percent, QStringLiteral("Examining disk: %1").arg(*device));

    // Removability is decided once for the disk entry and applied to each of its volumes.
    const bool removable = isRemovable(*device);
    report(percent, QStringLiteral("Examining disk: %1 (Removable: %2)").arg(*device, boolText(removable)));

    // A disk with no usable volume list adds nothing; volumeEntries prefers "Partitions" and falls
    // back to "APFSVolumes".
    const auto volumes = volumeEntries(disk);
    if (!volumes)
        return;

    // An APFS container's volumes live on the disks of its physical stores,
    // each of them (the list names a store by "DeviceIdentifier").
    QStringList physical;
    if (const auto stores = asDictionaryArray(disk.value(QStringLiteral("APFSPhysicalStores"))))
        for (const QVariantMap &store : *stores)
            if (const auto identifier = stringValue(store, QStringLiteral("DeviceIdentifier")))
                if (const QString whole = wholeDiskIdentifier(*identifier); !physical.contains(whole))
                    physical.append(whole);
    // Without stores, the disk is taken as its own physical disk.
    if (physical.isEmpty())
        physical.append(*device);

    QList<DiskInfo> found;
    for (const QVariantMap &volume : *volumes) {
        const auto identifier = stringValue(volume, QStringLiteral("DeviceIdentifier"));
        if (!identifier)
            continue;
        const auto mount = stringValue(volume, QStringLiteral("MountPoint"));
        // Unmounted volumes are skipped, since sizes and a target both need a mount point.
        if (!mount || mount->isEmpty())
            continue;
        // Without a "VolumeName" the last component of the mount point names the volume, so
        // "/Volumes/Untitled 1" gives "Untitled 1".
        const QString name = stringValue(volume, QStringLiteral("VolumeName")).value_or(lastPathComponent(*mount));
        if (isHiddenSystemVolumeName(name)) {
            Utilities::logInfo(QStringLiteral("Skipping volume: %1 (%2)").arg(name, *identifier));
            continue;
        }
        // Computed for every kept volume: internal volumes holding a system are dropped below,
        // while removable ones are kept with the flag set.
        const bool hasMacOS = hasMacOSInstalled(*mount);
        // Internal volumes are offered only when the showInternalDisks setting is on, and even
        // then only without an installed system.
        if (!removable) {
            if (!showInternalDisks()) {
                Utilities::logInfo(QStringLiteral("Skipping internal volume (showInternalDisks disabled): %1 (%2)")
                                       .arg(name, *identifier));
                continue;
            }
            if (hasMacOS) {
                Utilities::logInfo(QStringLiteral("Skipping internal OS volume: %1 (%2)").arg(name, *identifier));
                continue;
            }
        }
        report(percent, QStringLiteral("Processing volume: %1").arg(name));
        const auto sizes = volumeSizes(*mount);
        // A volume whose sizes cannot be read is logged and dropped rather than failing the scan.
        if (const Error *error = std::get_if<Error>(&sizes)) {
            Utilities::logError(QStringLiteral("Error getting volume info: %1").arg(error->description));
            continue;
        }
        const auto [totalBytes, freeBytes] = std::get<std::pair<qint64, qint64>>(sizes);
        // isInternal is always the negation of removable here; the fresh id plays no part in
        // equality, which rests on the identifier.
        DiskInfo disk(QUuid::createUuid(), *identifier, name, *mount, totalBytes, freeBytes, removable, !removable,
                      hasMacOS);
        disk.volumeUUID = stringValue(volume, QStringLiteral("VolumeUUID")).value_or(QString());
        disk.physicalDisks = physical;
        found.append(disk);
    }

    // Appended after the loop so the disk's volumes stay together and in diskutil order within its
    // own slot.
    for (const DiskInfo &info : found)
        resultQueue.sync([&] { results.append(info); });
}

QList<DiskInfo> scanVolumesFallback(const ProgressCallback &progress)
{
    const auto report = [&](double percent, const QString &message) {
        if (progress)
            progress(message, percent);
    };

    // The fallback reports 65 to 95 percent, continuing where the primary scan's range ends.
    report(65, QStringLiteral("Primary method failed, trying fallback method"));

    const QString volumesMacPath = QStringLiteral("/Volumes");
    // The folder is listed through SystemPaths::map, while each volume keeps its unmapped
    // "/Volumes/..." path for diskutil and the DiskInfo.
    const QDir volumesDir(SystemPaths::map(volumesMacPath));
    const QFileInfo volumesInfo(volumesDir.path());
    if (!volumesInfo.isDir() || !volumesInfo.isReadable())
        return {};
    // Sorted by name, hidden and system entries included, so dot-named volumes are checked too.
    const QStringList entries =
        volumesDir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);

    // A volume named like this computer or "Macintosh HD" is treated as the startup disk and
    // skipped.
    QString hostName = QSysInfo::machineHostName();
    if (hostName.isEmpty())
        hostName = QStringLiteral("Macintosh HD");

    const qsizetype count = entries.size();
    report(70, QStringLiteral("Found %1 volumes to examine").arg(count));

    QList<DiskInfo> results;
    for (qsizetype i = 0; i < count; ++i) {
        const QString &name = entries.at(i);
        const QString path = appendingPath(volumesMacPath, name);
        // Progress for entry i of count is 70 + (i+1)/count*25, so the last entry reports 95; with
        // no entries the loop never runs.
        const double percent = 70.0 + (double(i + 1) / double(count)) * 25.0;
        report(percent, QStringLiteral("Checking volume: %1").arg(name));

        if (name == QStringLiteral("Shared Support")) {
            Utilities::logInfo(QStringLiteral("Skipping Shared Support volume in fallback: %1").arg(name));
            continue;
        }
        if (name == hostName || name == QStringLiteral("Macintosh HD"))
            continue;
        // Any name containing "System", compared case-sensitively, is skipped.
        if (name.contains(QStringLiteral("System")))
            continue;

        // Entries for which diskutil gives no device identifier are skipped.
        const auto identifier = deviceIdentifier(path);
        if (!identifier)
            continue;
        report(percent, QStringLiteral("Examining device: %1").arg(*identifier));

        // Here diskutil is given the mount path rather than a device identifier.
        const bool removable = isRemovable(path);
        const bool hasMacOS = hasMacOSInstalled(path);
        if (!removable) {
            if (!showInternalDisks()) {
                Utilities::logInfo(
                    QStringLiteral("Skipping internal volume in fallback (showInternalDisks disabled): %1").arg(name));
                continue;
            }
            if (hasMacOS)
                continue;
        }
        report(percent, QStringLiteral("Found volume: %1").arg(name));

        const auto sizes = volumeSizes(path);
        if (const Error *error = std::get_if<Error>(&sizes)) {
            Utilities::logError(QStringLiteral("Error getting volume info: %1").arg(error->description));
            continue;
        }
        const auto [totalBytes, freeBytes] = std::get<std::pair<qint64, qint64>>(sizes);
        // Unlike the primary scan, volumeUUID and physicalDisks stay empty, so wholeDisks gives
        // only the identifier's own whole disk.
        results.append(
            DiskInfo(QUuid::createUuid(), *identifier, name, path, totalBytes, freeBytes, removable, !removable, hasMacOS));
    }
    return results;
}

bool isRemovable(const QString &deviceOrPath)
{
    // Any failure (launch, exit status or unreadable output) answers false, so a disk diskutil
    // cannot describe counts as internal.
    const ToolRunner::Result run =
        runTool(kDiskutil, {QStringLiteral("info"), QStringLiteral("-plist"), deviceOrPath}, ErrorOutput::Inherit);
    if (!run.launched) {
        Utilities::logError(QStringLiteral("Error checking if disk is removable: %1").arg(run.launchError));
        return false;
    }
    const auto info = parseDictionary(run);
    return info && isRemovableInfo(*info);
}

bool isRemovableInfo(const QVariantMap &info)
{
    // An explicit "RemovableMedia" false overrides the older "Removable" key.
    if (const auto removableMedia = boolValue(info, QStringLiteral("RemovableMedia"))) {
        // A true "RemovableMedia" returns at once; a false one skips the older key but still lets
        // "External", the bus and the location keys decide.
        if (*removableMedia)
            return true;
    } else if (boolValue(info, QStringLiteral("Removable")).value_or(false)) {
        return true;
    }
    if (boolValue(info, QStringLiteral("External")).value_or(false))
        return true;
    if (const auto bus = stringValue(info, QStringLiteral("BusProtocol"))) {
        static const QStringList removableBuses = {
            QStringLiteral("USB"),         QStringLiteral("USB 2.0"),       QStringLiteral("USB 3.0"),
            QStringLiteral("USB 3.1"),     QStringLiteral("USB 3.2"),       QStringLiteral("USB4"),
            QStringLiteral("USB-C"),       QStringLiteral("FireWire"),      QStringLiteral("Thunderbolt"),
            QStringLiteral("Thunderbolt 3"), QStringLiteral("Thunderbolt 4"), QStringLiteral("SD"),
            QStringLiteral("SDXC"),
        };
        // Bus names match exactly and case-sensitively, so "USB 3.0" passes but "usb" does not.
        if (removableBuses.contains(*bus))
            return true;
    }
    // A drive in an enclosure (USB or Thunderbolt SSDs) reports fixed media
    // and no "External" key; diskutil says where it sits in these two keys,
    // whatever bus name the enclosure gives (an NVMe one says "PCI-Express").
    if (boolValue(info, QStringLiteral("RemovableMediaOrExternalDevice")).value_or(false))
        return true;
    // Only an explicit "Internal" false counts; a missing key compares unequal to false, so a
    // drive with no hint at all is not removable.
    return boolValue(info, QStringLiteral("Internal")) == false;
}

bool hasMacOSInstalled(const QString &mountPoint)
{
    const QString root = SystemPaths::map(mountPoint);
    // A root with SystemVersion.plist holds macOS; failing that, top-level Applications and
    // Library folders together count as well.
    if (QFileInfo::exists(appendingPath(root, QStringLiteral("System/Library/CoreServices/SystemVersion.plist"))))
        return true;
    return QFileInfo::exists(appendingPath(root, QStringLiteral("Applications")))
        && QFileInfo::exists(appendingPath(root, QStringLiteral("Library")));
}

// The sizes come from one place on each kind of machine. On a Mac (and any
// machine without a simulated Mac) they are the mounted file system's own
// figures: statvfs of the mount point, the free size being what an ordinary
// user may still write. On the simulated Mac a volume is a folder on the
// host's file system, whose statvfs figures describe the host disk rather
// than the simulated drive; there the query still has to succeed on the
// folder (a missing mount point fails exactly as on a Mac), but the figures
// are the volume's own disk record as the stand-in diskutil reports it
// ("TotalSize" and "FreeSpace"), so a scan shows the same sizes that
// "diskutil info" gives for that volume.
Result<std::pair<qint64, qint64>> volumeSizes(const QString &mountPoint)
{
    const QString path = SystemPaths::map(mountPoint);
    struct statvfs stats {};
    // statvfs runs even on the simulated Mac so a missing mount point fails there too; errno is
    // saved at once, before other calls can change it.
    if (::statvfs(QFile::encodeName(path).constData(), &stats) != 0) {
        const int code = errno;
        return Error{QStringLiteral("The file system of \u201c%1\u201d could not be read: %2")
                         .arg(mountPoint, QString::fromLocal8Bit(std::strerror(code)))};
    }
    if (SystemPaths::isSimulated()) {
        // When diskutil gives no record, the statvfs figures are used after all; a missing
        // "FreeSpace" counts as 0.
        if (const auto info = diskInfo(mountPoint)) {
            return std::pair<qint64, qint64>(sizeValue(*info),
                                             numberValue(*info, QStringLiteral("FreeSpace")).value_or(0));
        }
    }
    // f_frsize is the unit of f_blocks and f_bavail, with f_bsize used when it is zero; with
    // f_frsize 4096 and f_bavail 1000, free space is 4096000 bytes.
    const qint64 blockSize = qint64(stats.f_frsize ? stats.f_frsize : stats.f_bsize);
    return std::pair<qint64, qint64>(qint64(stats.f_blocks) * blockSize, qint64(stats.f_bavail) * blockSize);
}

namespace {

// Every "MountPoint" text anywhere in a property list.
void collectMountPoints(const QVariant &value, QStringList &found)
{
    // A "MountPoint" key holding text is taken and not searched further, empty texts are dropped,
    // and every other value is searched recursively, so volumes nested under containers are found.
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (it.key() == QLatin1String("MountPoint") && it.value().typeId() == QMetaType::QString) {
                if (!it.value().toString().isEmpty())
                    found.append(it.value().toString());
            } else {
                collectMountPoints(it.value(), found);
            }
        }
    } else if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant &item : value.toList())
            collectMountPoints(item, found);
    }
}

// Names compare as a Mac volume compares them, whatever the case.
bool holdsPath(const QString &mountPoint, const QString &path, Qt::CaseSensitivity cs = Qt::CaseInsensitive)
{
    // The root holds every absolute path; otherwise the match must end at a slash, so
    // "/Volumes/USB" holds "/Volumes/USB/a" but not "/Volumes/USB2".
    if (mountPoint == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path.compare(mountPoint, cs) == 0 || path.startsWith(mountPoint + QLatin1Char('/'), cs);
}

} // namespace

std::optional<qint64> availableCapacity(const QString &path)
{
    // The path goes back to its macOS form and is cleaned, so ".." and doubled slashes don't
    // disturb the walk up to an existing folder.
    const QString macPath = QDir::cleanPath(SystemPaths::unmap(path));
    if (!SystemPaths::isSimulated()) {
        // A folder the build will make is measured on the volume that will hold it.
        QString existing = macPath;
        // Walks up to the nearest existing ancestor, stopping at the root, whose parent is itself;
        // "/Volumes/USB/new/dir" is measured at "/Volumes/USB" when neither new folder exists yet.
        while (!QFileInfo::exists(existing) && QFileInfo(existing).absolutePath() != existing)
            existing = QFileInfo(existing).absolutePath();
        struct statvfs stats {};
        if (::statvfs(QFile::encodeName(existing).constData(), &stats) != 0)
            return std::nullopt;
        const qint64 blockSize = qint64(stats.f_frsize ? stats.f_frsize : stats.f_bsize);
        return qint64(stats.f_bavail) * blockSize;
    }
    // A simulated volume is a folder on this machine's disk: only the
    // simulated Mac's own record knows its free space.
    const auto held = mountPointHolding(macPath);
    // A failed listing, no volume holding the path, or no record for that volume all give nullopt.
    const auto *best = std::get_if<std::optional<QString>>(&held);
    if (!best || !*best)
        return std::nullopt;
    const auto info = diskInfo(**best);
    if (!info)
        return std::nullopt;
    return numberValue(*info, QStringLiteral("FreeSpace"));
}

Result<std::optional<QString>> mountPointHolding(const QString &path)
{
    // A link or ".." leads to the volume that really holds the file.
    const QString macPath = SystemPaths::resolved(path);
    // Mount points are gathered from the whole "diskutil list" tree, so volumes nested inside APFS
    // containers count too.
    const auto list = runDiskutilPlist({QStringLiteral("list"), QStringLiteral("-plist")});
    if (!list)
        return Error{QStringLiteral("diskutil couldn't list the volumes")};
    QStringList mountPoints;
    collectMountPoints(*list, mountPoints);
    QString best;
    bool bestExact = false;
    // The longest mount point holding the path wins, so "/Volumes/USB/x" picks "/Volumes/USB" over
    // "/"; at equal length an exact-case match replaces a case-insensitive one.
    for (const QString &mountPoint : std::as_const(mountPoints)) {
        if (!holdsPath(mountPoint, macPath))
            continue;
        // Of two names that differ only in case, the one written as the path is.
        const bool exact = holdsPath(mountPoint, macPath, Qt::CaseSensitive);
        if (mountPoint.size() > best.size() || (mountPoint.size() == best.size() && exact && !bestExact)) {
            best = mountPoint;
            bestExact = exact;
        }
    }
    // No holder is a success with an empty optional, distinct from the error of a failed listing.
    if (best.isEmpty())
        return std::optional<QString>();
    return std::optional<QString>(best);
}

// ---- One device or drive ----

std::optional<QVariantMap> runDiskutilPlist(const QStringList &arguments)
{
    // Error output is discarded, so these lookups fail quietly with nullopt.
    return parseDictionary(runTool(kDiskutil, arguments, ErrorOutput::Discard));
}

std::optional<QVariantMap> diskInfo(const QString &deviceOrPath)
{
    return parseDictionary(
        runTool(kDiskutil, {QStringLiteral("info"), QStringLiteral("-plist"), deviceOrPath}, ErrorOutput::Discard));
}

qint64 sizeValue(const QVariantMap &dictionary)
{
    // "TotalSize" wins over "Size"; when neither holds a number the size is 0.
    if (const auto total = numberValue(dictionary, QStringLiteral("TotalSize")))
        return *total;
    return numberValue(dictionary, QStringLiteral("Size")).value_or(0);
}

std::optional<QList<QVariantMap>> volumeEntries(const QVariantMap &disk)
{
    // An empty "Partitions" list gives way to "APFSVolumes"; if that key holds no list of
    // dictionaries either, the empty or missing Partitions result is returned.
    const auto partitions = asDictionaryArray(disk.value(QStringLiteral("Partitions")));
    if (partitions && !partitions->isEmpty())
        return partitions;
    if (const auto volumes = asDictionaryArray(disk.value(QStringLiteral("APFSVolumes"))))
        return volumes;
    return partitions;
}

std::optional<QString> apfsPhysicalStore(const QVariantMap &dictionary)
{
    // Only the first store is used, even when a container spans several.
    const QStringList stores = physicalStores(dictionary);
    if (stores.isEmpty())
        return std::nullopt;
    return stores.first();
}

std::optional<std::pair<QString, qint64>> wholeDisk(const QString &deviceOrPath)
{
    const auto info = diskInfo(deviceOrPath);
    if (!info)
        return std::nullopt;
    // Without "ParentWholeDisk", the whole disk is derived from the given text itself.
    const QString container =
        stringValue(*info, QStringLiteral("ParentWholeDisk")).value_or(wholeDiskIdentifier(deviceOrPath));

    // A volume of an APFS container lives on the container's physical store,
    // not on the synthesized container disk.
    QString whole;
    // The volume's own store is tried first, then the container's, then the container itself;
    // disk3s1 in container disk3 backed by disk2s2 resolves to disk2.
    if (const auto store = apfsPhysicalStore(*info)) {
        whole = wholeDiskIdentifier(*store);
    } else {
        const auto containerInfo = diskInfo(container);
        const auto containerStore = containerInfo ? apfsPhysicalStore(*containerInfo) : std::nullopt;
        whole = containerStore ? wholeDiskIdentifier(*containerStore) : container;
    }

    // The size comes from the whole disk's own record; a whole disk diskutil cannot describe gives
    // nullopt.
    const auto wholeInfo = diskInfo(whole);
    if (!wholeInfo)
        return std::nullopt;
    return std::pair<QString, qint64>(whole, sizeValue(*wholeInfo));
}

QStringList otherPartitions(const QList<QVariantMap> &partitions, const QString &chosenPartition)
{
    QStringList others;
    for (const QVariantMap &partition : partitions) {
        const auto identifier = stringValue(partition, QStringLiteral("DeviceIdentifier"));
        // The chosen partition and entries without an identifier are left out.
        if (!identifier || *identifier == chosenPartition)
            continue;
        const QString content = stringValue(partition, QStringLiteral("Content")).value_or(QString());
        // The EFI System partition, by name or by its GPT type.
        if (content == QStringLiteral("EFI") || content == QStringLiteral("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"))
            continue;
        others.append(*identifier);
    }
    return others;
}

std::optional<MultiInstallerTarget> multiInstallerTarget(const QString &deviceIdentifier)
{
    // Gives nullopt only when the whole disk or the volume's info is unknown; a layout that cannot
    // be read still yields the whole drive with no partition.
    const auto whole = wholeDisk(deviceIdentifier);
    if (!whole)
        return std::nullopt;
    const auto &[wholeId, wholeSize] = *whole;

    const QString info = QStringLiteral("info");
    const QString list = QStringLiteral("list");
    const QString plist = QStringLiteral("-plist");

    const auto volumeInfo = runDiskutilPlist({info, plist, deviceIdentifier});
    if (!volumeInfo)
        return std::nullopt;
    // diskutil's own identifier is preferred, so a mount path given as input becomes a device
    // name.
    const QString device = stringValue(*volumeInfo, QStringLiteral("DeviceIdentifier")).value_or(deviceIdentifier);
    const QString deviceWhole = wholeDiskIdentifier(device);

    QStringList stores;
    // The volume's own store list, even an empty one, wins over the container's; only a missing or
    // malformed key asks diskutil about the container.
    if (asDictionaryArray(volumeInfo->value(QStringLiteral("APFSPhysicalStores")))) {
        stores = physicalStores(*volumeInfo);
    } else if (const auto containerInfo = runDiskutilPlist({info, plist, deviceWhole})) {
        stores = physicalStores(*containerInfo);
    }

    QString partition;
    QStringList containerVolumes;
    // For an APFS volume the partition is its first physical store and the container's volume
    // names are collected; otherwise the volume is its own partition.
    if (!stores.isEmpty()) {
        partition = stores.first();
        if (const auto containerList = runDiskutilPlist({list, plist, deviceWhole})) {
            if (const auto entries = asDictionaryArray(containerList->value(QStringLiteral("AllDisksAndPartitions")))) {
                for (const QVariantMap &entry : *entries) {
                    const auto volumes = asDictionaryArray(entry.value(QStringLiteral("APFSVolumes")));
                    if (!volumes)
                        continue;
                    for (const QVariantMap &volume : *volumes) {
                        if (const auto name = stringValue(volume, QStringLiteral("VolumeName")))
                            containerVolumes.append(*name);
                    }
                }
            }
        }
    } else {
        partition = device;
    }

    const MultiInstallerTarget wholeDriveOnly{wholeId, wholeSize, std::nullopt, 0, {}, {}};
    // A volume that is the whole disk itself has no partition to report.
    if (partition == wholeId)
        return wholeDriveOnly;

    const auto layout = runDiskutilPlist({list, plist, wholeId});
    if (!layout)
        return wholeDriveOnly;
    const auto disks = asDictionaryArray(layout->value(QStringLiteral("AllDisksAndPartitions")));
    if (!disks)
        return wholeDriveOnly;
    std::optional<QList<QVariantMap>> partitions;
    for (const QVariantMap &disk : *disks) {
        // Only the entry of the whole disk is searched for its "Partitions".
        if (stringValue(disk, QStringLiteral("DeviceIdentifier")) == wholeId) {
            partitions = asDictionaryArray(disk.value(QStringLiteral("Partitions")));
            break;
        }
    }
    if (!partitions)
        return wholeDriveOnly;

    std::optional<qint64> partitionSize;
    for (const QVariantMap &entry : *partitions) {
        if (stringValue(entry, QStringLiteral("DeviceIdentifier")) == partition) {
            partitionSize = sizeValue(entry);
            break;
        }
    }
    // A partition missing from the layout is asked about directly; if that fails too, its size is
    // 0.
    if (!partitionSize) {
        const auto partitionInfo = runDiskutilPlist({info, plist, partition});
        partitionSize = partitionInfo ? sizeValue(*partitionInfo) : 0;
    }

    return MultiInstallerTarget{wholeId, wholeSize, partition, *partitionSize, otherPartitions(*partitions, partition),
                                containerVolumes};
}

std::optional<QString> mountPoint(const QString &deviceOrPath)
{
    const ToolRunner::Result run =
        runTool(kDiskutil, {QStringLiteral("info"), QStringLiteral("-plist"), deviceOrPath}, ErrorOutput::Inherit);
    // Unlike diskInfo, a launch failure is logged here and diskutil's error output passes through.
    if (!run.launched) {
        Utilities::logError(QStringLiteral("Error getting mount point: %1").arg(run.launchError));
        return std::nullopt;
    }
    const auto info = parseDictionary(run);
    if (!info)
        return std::nullopt;
    const auto mount = stringValue(*info, QStringLiteral("MountPoint"));
    // An empty mount point, as for an unmounted volume, counts as none.
    if (!mount || mount->isEmpty())
        return std::nullopt;
    return mount;
}

std::optional<QString> deviceIdentifier(const QString &deviceOrPath)
{
    const ToolRunner::Result run =
        runTool(kDiskutil, {QStringLiteral("info"), QStringLiteral("-plist"), deviceOrPath}, ErrorOutput::Inherit);
    // Launch failures are logged; any other failure, or a record without a text identifier, gives
    // nullopt.
    if (!run.launched) {
        Utilities::logError(QStringLiteral("Error getting device identifier: %1").arg(run.launchError));
        return std::nullopt;
    }
    const auto info = parseDictionary(run);
    if (!info)
        return std::nullopt;
    return stringValue(*info, QStringLiteral("DeviceIdentifier"));
}

// ---- Installer "Shared Support" images ----

std::pair<qint32, QString> runHdiutil(const QStringList &arguments)
{
    const ToolRunner::Result run = runTool(kHdiutil, arguments, ErrorOutput::Merge);
    if (!run.launched)
        return {-1, run.launchError};
    // Output that isn't valid UTF-8 becomes empty text while the status is kept; a launch failure
    // gives status -1 and the launch error as the text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(run.output);
    if (decoder.hasError())
        text.clear();
    return {run.status, text};
}

QStringList sharedSupportMountPoints()
{
    const auto [status, text] = runHdiutil({QStringLiteral("info"), QStringLiteral("-plist")});
    if (status != 0)
        return {};
    const auto parsed = Plist::parse(text.toUtf8());
    if (!parsed)
        return {};
    const auto dictionary = asDictionary(*parsed);
    if (!dictionary)
        return {};
    const auto images = asDictionaryArray(dictionary->value(QStringLiteral("images")));
    if (!images)
        return {};

    QStringList mountPoints;
    for (const QVariantMap &image : *images) {
        const auto imagePath = stringValue(image, QStringLiteral("image-path"));
        // Only images attached from an installer app's SharedSupport.dmg are considered.
        if (!imagePath || !imagePath->endsWith(QStringLiteral(".app/Contents/SharedSupport/SharedSupport.dmg")))
            continue;
        const auto entities = asDictionaryArray(image.value(QStringLiteral("system-entities")));
        if (!entities)
            continue;
        for (const QVariantMap &entity : *entities) {
            const auto mount = stringValue(entity, QStringLiteral("mount-point"));
            // Images the installer analysis attached at a random mount point
            // in the temporary folder are in use and stay.
            if (mount && mount->startsWith(QStringLiteral("/Volumes/")))
                mountPoints.append(*mount);
        }
    }
    return mountPoints;
}

QStringList detachSharedSupportVolumesSynchronously()
{
    QStringList detached;
    for (const QString &mount : sharedSupportMountPoints()) {
        // -force detaches even with files open; only mount points whose detach exited with 0 are
        // listed.
        if (runHdiutil({QStringLiteral("detach"), mount, QStringLiteral("-force")}).first == 0)
            detached.append(mount);
    }
    return detached;
}

void detachSharedSupportVolumes(DetachCompletion completion)
{
    // Same work as the synchronous form but off the caller's thread, logging each outcome;
    // completion may be empty and otherwise receives the count on the background thread.
    Dispatch::global(
        [completion = std::move(completion)] {
            qint64 count = 0;
            for (const QString &mount : sharedSupportMountPoints()) {
                const auto [status, output] = runHdiutil({QStringLiteral("detach"), mount, QStringLiteral("-force")});
                if (status == 0) {
                    ++count;
                    Utilities::logDefault(QStringLiteral("Detached installer Shared Support volume: %1").arg(mount));
                } else {
                    Utilities::logError(QStringLiteral("Failed to detach Shared Support volume: %1").arg(output));
                }
            }
            if (completion)
                completion(count);
        },
        Dispatch::QoS::UserInitiated);
}

} // namespace DiskUtility

QString wholeDiskIdentifier(const QString &identifier)
{
    // Defined outside the namespace and defers to DriveNames, so DiskInfo and the scan derive
    // whole disks the same way.
    return DriveNames::wholeDiskOf(identifier);
}
