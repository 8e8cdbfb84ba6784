#pragma once

#include <QString>
#include <QStringList>

// The names under which one drive is known at a moment: every whole disk of
// a volume on it ("disk6" for "disk6s1", an APFS container's) and the
// physical disks that hold it. A container's number is freed when a write
// removes the container, and the system hands it to the next drive plugged
// in, so a physical disk says more than a name does.
struct DriveNames {
    // Every whole-disk name, the physical disks among them.
    QStringList wholeDisks;
    // The physical disks beneath; empty when unknown.
    QStringList physicalDisks;

    bool isEmpty() const { return wholeDisks.isEmpty() && physicalDisks.isEmpty(); }

    // Whether both stand for one drive: by physical disk where both know
    // theirs, else by any whole-disk name they share.
    bool isSameDrive(const DriveNames &other) const;

    // The whole disk of a device identifier ("disk4s2" gives "disk4"), or
    // the identifier itself when it names none.
    static QString wholeDiskOf(const QString &deviceIdentifier);
    // What a bare device identifier tells: its whole disk, physical or not.
    static DriveNames ofDevice(const QString &deviceIdentifier);

    bool operator==(const DriveNames &) const = default;
};
