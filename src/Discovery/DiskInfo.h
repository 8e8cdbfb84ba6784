#pragma once

#include "Services/DriveNames.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>

// One mounted volume offered as a target for installer media. A value
// record: copied, never shared. Two values are the same volume when their
// device identifiers are equal, whatever else they hold, so a volume found
// again by a later scan (with a new id) still matches the earlier value.
struct DiskInfo {
    // A new random id every time a value is made (copies keep theirs).
    QUuid id = QUuid::createUuid();
    // As diskutil names it, e.g. "disk4s2".
    QString deviceIdentifier;
    QString volumeName;
    // The macOS path, "/Volumes/..." as a rule.
    QString mountPoint;
    // Bytes of the mounted file system.
    qint64 size = 0;
    qint64 freeSpace = 0;
    bool isRemovable = false;
    bool isInternal = false;
    bool hasMacOSInstalled = false;
    // The file system's UUID as diskutil gives it; empty when unknown.
    // Tells a volume apart from another that later takes its identifier.
    QString volumeUUID;
    // The physical whole disks that hold the volume as the drive list read
    // them (for an APFS volume, the disk of each physical store of its
    // container); empty when unknown.
    QStringList physicalDisks;

    DiskInfo() = default;
    DiskInfo(QUuid id, QString deviceIdentifier, QString volumeName, QString mountPoint, qint64 size,
             qint64 freeSpace, bool isRemovable, bool isInternal, bool hasMacOSInstalled);

    // Every whole-disk name of the drive that holds the volume: its own
    // whole disk ("disk6" for "disk6s1", an APFS container) and the
    // physical disks, once each.
    QStringList wholeDisks() const;
    // Those names with the physical disks told apart.
    DriveNames driveNames() const { return {wholeDisks(), physicalDisks}; }

    friend bool operator==(const DiskInfo &a, const DiskInfo &b) noexcept
    {
        return a.deviceIdentifier == b.deviceIdentifier;
    }
    friend bool operator!=(const DiskInfo &a, const DiskInfo &b) noexcept { return !(a == b); }
};

// The hash of the device identifier alone.
size_t qHash(const DiskInfo &disk, size_t seed = 0) noexcept;

template <>
struct std::hash<DiskInfo> {
    size_t operator()(const DiskInfo &disk) const noexcept { return qHash(disk.deviceIdentifier); }
};

Q_DECLARE_METATYPE(DiskInfo)
