#pragma once

#include "Discovery/InstallerApp.h"

#include <QList>
#include <QString>

// How much room installers need on a drive: the space an installer
// application really takes on disk, and the volume plan for a capacity.
// Both may be called from any thread; the first measurement of an
// installer walks its bundle and can take seconds, so callers stay off the
// main thread.
namespace MultiInstallerSizing {

// The volume sizes of a plan, in the order of the installers given.
struct Layout {
    QList<qint64> partitionBytes;
    // The volumes plus the overheads below.
    qint64 usedBytes = 0;
    // Capacity minus usedBytes; negative when the capacity is too small.
    qint64 remainingBytes = 0;

    bool operator==(const Layout &) const = default;
};

// Room diskutil leaves after each new volume of a GUID map.
constexpr qint64 kPerVolumeOverhead = 134'217'728;
// The EFI partition of a drive repartitioned as a whole.
constexpr qint64 kWholeDriveOverhead = 209'715'200;
// The least free space worth an "Untitled" volume.
constexpr qint64 kUntitledThreshold = 1'000'000'000;

// The volume for an installer that takes `diskBytes` on disk: the smallest
// multiple of 10,000,000 not below diskBytes + diskBytes / 50 (truncated)
// + 2,500,000,000. Every figure shown to the user uses this rule.
qint64 volumeSize(qint64 diskBytes);

// Volumes plus overheads.
qint64 usedBytes(const QList<qint64> &volumes, bool wholeDrive);

// The allocated bytes of the regular files inside the bundle, at least the
// installer's recorded size. Measured once per path for the life of the
// process; later calls answer from memory.
qint64 diskSize(const InstallerApp &installer);

// One volume per installer and what the plan takes of `capacity`.
// wholeDrive: the drive gets a new partition map (with its EFI partition);
// otherwise one existing partition is replaced.
Layout layout(const QList<InstallerApp> &installers, qint64 capacity, bool wholeDrive);

} // namespace MultiInstallerSizing
