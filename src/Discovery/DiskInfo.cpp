/*
 * Builds DiskInfo values and gives them identity by device identifier alone: the hash matches the
 * header's operator==. wholeDisks merges the volume's own whole disk with the physical disks the
 * drive list read.
 */
#include "Discovery/DiskInfo.h"

#include "Discovery/DiskUtility.h"

#include <utility>

DiskInfo::DiskInfo(QUuid id, QString deviceIdentifier, QString volumeName, QString mountPoint, qint64 size,
                   qint64 freeSpace, bool isRemovable, bool isInternal, bool hasMacOSInstalled)
    : id(id)
    , deviceIdentifier(std::move(deviceIdentifier))
    , volumeName(std::move(volumeName))
    , mountPoint(std::move(mountPoint))
    , size(size)
    , freeSpace(freeSpace)
    , isRemovable(isRemovable)
    , isInternal(isInternal)
    , hasMacOSInstalled(hasMacOSInstalled)
{
}

size_t qHash(const DiskInfo &disk, size_t seed) noexcept
{
    return qHash(disk.deviceIdentifier, seed);
}

QStringList DiskInfo::wholeDisks() const
{
    // The volume's own whole disk comes first, then each physical disk not yet listed; "disk6s1"
    // with physicalDisks {"disk2"} gives {"disk6", "disk2"}.
    QStringList names{wholeDiskIdentifier(deviceIdentifier)};
    for (const QString &physical : physicalDisks)
        if (!names.contains(physical))
            names.append(physical);
    return names;
}
