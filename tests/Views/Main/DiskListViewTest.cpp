// The drive list's per-drive rules: too small, the whole disk of an
// identifier, whether a task writes to a drive, and what a tap does.
#include "Views/Main/DiskListView.h"

#include "Operations/AppState.h"
#include "Services/ProgressManager.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

DiskInfo drive(const QString &device, const QString &volume, qint64 size = 16'000'000'000)
{
    DiskInfo d;
    d.deviceIdentifier = device;
    d.volumeName = volume;
    d.size = size;
    return d;
}

// The record as the drive list reads it, with the physical disks that hold it.
DiskInfo onDisk(DiskInfo d, const QStringList &physicalDisks)
{
    d.physicalDisks = physicalDisks;
    return d;
}

// A task's drive as a flow records it: whole-disk names, physical disks.
DriveNames names(const QStringList &wholeDisks, const QStringList &physicalDisks = {})
{
    return {wholeDisks, physicalDisks};
}

constexpr qint64 kGiB = 1073741824;
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

} // namespace

TEST(DiskListView, TooSmall)
{
    struct Case {
        qint64 disk;
        std::optional<qint64> installer;
        bool expected;
        const char *why;
    };
    const Case cases[] = {
        {1, std::nullopt, false, "no installer: never too small"},
        {0, std::nullopt, false, "no installer, empty drive"},
        {kGiB - 1, 0, true, "installer of size 0 still needs the head-room"},
        {kGiB, 0, false, "exactly the head-room"},
        {13'000'000'000 + kGiB, 13'000'000'000, false, "equal to size plus head-room is enough"},
        {13'000'000'000 + kGiB - 1, 13'000'000'000, true, "one byte short"},
        {kMax, kMax, true, "the sum would wrap in 64 bits"},
        {kMax, kMax - kGiB, false, "the largest sum that fits"},
        {kMax, kMax - kGiB + 1, true, "one past it"},
        {kMin, kMin, true, "negative sizes compare exactly"},
        {0, -kGiB, false, "a negative installer size"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DiskListView::isTooSmall(c.disk, c.installer), c.expected) << c.why;
}

TEST(DiskListView, WholeDiskIdentifier)
{
    const std::pair<const char *, const char *> cases[] = {
        {"disk4s2", "disk4"}, {"disk4", "disk4"}, {"disk41s1", "disk41"}, {"disk12s3s1", "disk12"},
        {"rdisk4s2", "rdisk4s2"}, // only at the start
        {"disks1", "disks1"},     // no number
        {"", ""},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(DiskListView::wholeDiskIdentifier(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

TEST(DiskListView, TaskUsesDisk)
{
    using Target = AppState::TaskTarget;
    struct Case {
        Target task;
        DiskInfo disk;
        bool expected;
        const char *why;
    };
    const DriveNames disk4 = DriveNames::ofDevice(QStringLiteral("disk4s2"));
    const Case cases[] = {
        {{false, disk4, QString()}, drive("disk4s1", "EFI"), true, "another volume of the disk"},
        {{false, disk4, QString()}, drive("disk4s2", "Stick"), true, "the volume itself"},
        {{false, disk4, QString()}, drive("disk41s1", "Other"), false, "disk41 is not disk4"},
        {{false, DriveNames::ofDevice(QStringLiteral("disk4")), QStringLiteral("Other")}, drive("disk5s1", "Other"),
         false, "a device identifier decides; the name is not looked at"},
        {{false, names({"disk4", "disk3"}, {"disk3"}), QString()}, onDisk(drive("disk3s2", "Untitled"), {"disk3"}), true,
         "a volume made on the APFS target's physical disk"},
        {{false, names({"disk6", "disk5"}, {"disk5"}), QString()}, onDisk(drive("disk5s2", "Plain"), {"disk5"}), true,
         "another volume of the APFS volume's physical disk"},
        {{false, names({"disk5"}), QString()}, onDisk(drive("disk6s1", "Ant"), {"disk5"}), true,
         "an APFS volume stored on a task's disk whose physical disk is not known"},
        {{false, names({"disk4", "disk3"}, {"disk3"}), QString()}, onDisk(drive("disk5s2", "Other"), {"disk5"}), false,
         "another physical disk"},
        {{false, names({"disk6", "disk5"}, {"disk5"}), QString()}, onDisk(drive("disk6s2", "Newcomer"), {"disk6"}),
         false, "a drive plugged in later under the number of the container the write removed"},
        {{false, names({"disk6", "disk5"}, {"disk5"}), QString()}, drive("disk6s2", "Newcomer"), true,
         "a record that knows no physical disk is compared by name"},
        {{false, names({"disk7", "disk3", "disk5"}, {"disk3", "disk5"}), QString()},
         onDisk(drive("disk5s1", "Second"), {"disk5"}), true, "the second physical store of the container"},
        {{true, disk4, QString()}, drive("disk4s2", "Stick"), false, "a finished task marks nothing"},
        {{true, {}, QStringLiteral("Stick")}, drive("disk4s2", "Stick"), false, "finished, by name"},
        {{false, {}, QString()}, drive("disk4s2", "Stick"), false, "empty target name"},
        {{false, {}, QStringLiteral("Untitled")}, drive("disk5s1", "Untitled"), true, "same name"},
        {{false, {}, QStringLiteral("Untitled")}, drive("disk5s1", "title"), true, "a substring"},
        {{false, {}, QStringLiteral("Untitled")}, drive("disk5s1", "untitled"), false, "case-sensitive"},
        {{false, {}, QStringLiteral("Untitled")}, drive("disk5s1", ""), false,
         "an empty volume name is never contained"},
        {{false, {}, QStringLiteral("Writing disk7s1")}, drive("disk7s1", "Alpha"), true,
         "the device identifier in the name"},
        {{false, {}, QStringLiteral("Writing")}, drive("", ""), false, "nothing to look for"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppState::taskUsesDisk(c.task, c.disk), c.expected) << c.why;

    // The same rule read off a real task.
    ProgressManager task;
    task.setTargetName(QStringLiteral("Untitled"));
    EXPECT_TRUE(DiskListView::taskUsesDisk(task, drive("disk9s1", "Untitled")));
    task.setTargetDeviceIdentifier(QStringLiteral("disk3s1"));
    EXPECT_FALSE(DiskListView::taskUsesDisk(task, drive("disk9s1", "Untitled")));
    EXPECT_TRUE(DiskListView::taskUsesDisk(task, drive("disk3s4", "x")));
    // The drive recorded when the task was made decides over its device.
    task.setTargetDrive(names({"disk6", "disk5"}, {"disk5"}));
    EXPECT_FALSE(DiskListView::taskUsesDisk(task, onDisk(drive("disk3s4", "x"), {"disk3"})));
    EXPECT_TRUE(DiskListView::taskUsesDisk(task, onDisk(drive("disk5s2", "Untitled"), {"disk5"})));
    EXPECT_FALSE(DiskListView::taskUsesDisk(task, onDisk(drive("disk6s2", "Newcomer"), {"disk6"})));
}

TEST(DiskListView, TapOutcome)
{
    const DiskInfo stick = drive("disk2s1", "USB Stick");
    const QString inUse = QStringLiteral("USB Stick is being written to by another task. Wait for it to finish or "
                                         "cancel it first.");
    const QString small = QStringLiteral("This disk is too small for the selected installer. Please choose a larger "
                                         "USB drive.");
    struct Case {
        bool inUse, tooSmall;
        DiskListView::TapOutcome expected;
    };
    const Case cases[] = {
        {false, false, {true, QString(), QString()}},
        {true, false, {false, QStringLiteral("Disk In Use"), inUse}},
        {false, true, {false, QStringLiteral("Disk Too Small"), small}},
        {true, true, {false, QStringLiteral("Disk In Use"), inUse}}, // in use wins
    };
    for (const Case &c : cases)
        EXPECT_EQ(DiskListView::tapOutcome(c.inUse, stick, c.tooSmall), c.expected) << c.inUse << c.tooSmall;
}
