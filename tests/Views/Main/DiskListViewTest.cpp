// The drive list's per-drive rules: too small, the whole disk of an
// identifier, whether a task writes to a drive, and what a tap does.
#include "Views/Main/DiskListView.h"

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

// The record as the drive list reads it, with the physical disk that holds it.
DiskInfo onDisk(DiskInfo d, const char *physicalDisk)
{
    d.physicalDisk = QString::fromLatin1(physicalDisk);
    return d;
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
    using Target = DiskListView::TaskTarget;
    struct Case {
        Target task;
        DiskInfo disk;
        bool expected;
        const char *why;
    };
    const Case cases[] = {
        {{false, QStringLiteral("disk4s2"), QString()}, drive("disk4s1", "EFI"), true, "another volume of the disk"},
        {{false, QStringLiteral("disk4s2"), QString()}, drive("disk4s2", "Stick"), true, "the volume itself"},
        {{false, QStringLiteral("disk4s2"), QString()}, drive("disk41s1", "Other"), false, "disk41 is not disk4"},
        {{false, QStringLiteral("disk4"), QStringLiteral("Other")}, drive("disk5s1", "Other"), false,
         "a device identifier decides; the name is not looked at"},
        {{false, QStringLiteral("disk4s1"), QString(), {QStringLiteral("disk4"), QStringLiteral("disk3")}},
         onDisk(drive("disk3s2", "Untitled"), "disk3"), true, "a volume made on the APFS target's physical disk"},
        {{false, QStringLiteral("disk6s1"), QString(), {QStringLiteral("disk6"), QStringLiteral("disk5")}},
         onDisk(drive("disk5s2", "Plain"), "disk5"), true, "another volume of the APFS volume's physical disk"},
        {{false, QStringLiteral("disk5s2"), QString(), {QStringLiteral("disk5")}},
         onDisk(drive("disk6s1", "Ant"), "disk5"), true, "an APFS volume stored on the task's disk"},
        {{false, QStringLiteral("disk4s1"), QString(), {QStringLiteral("disk4"), QStringLiteral("disk3")}},
         onDisk(drive("disk5s2", "Other"), "disk5"), false, "another physical disk"},
        {{true, QStringLiteral("disk4s2"), QString()}, drive("disk4s2", "Stick"), false, "a finished task marks nothing"},
        {{true, std::nullopt, QStringLiteral("Stick")}, drive("disk4s2", "Stick"), false, "finished, by name"},
        {{false, std::nullopt, QString()}, drive("disk4s2", "Stick"), false, "empty target name"},
        {{false, std::nullopt, QStringLiteral("Untitled")}, drive("disk5s1", "Untitled"), true, "same name"},
        {{false, std::nullopt, QStringLiteral("Untitled")}, drive("disk5s1", "title"), true, "a substring"},
        {{false, std::nullopt, QStringLiteral("Untitled")}, drive("disk5s1", "untitled"), false, "case-sensitive"},
        {{false, std::nullopt, QStringLiteral("Untitled")}, drive("disk5s1", ""), false,
         "an empty volume name is never contained"},
        {{false, std::nullopt, QStringLiteral("Writing disk7s1")}, drive("disk7s1", "Alpha"), true,
         "the device identifier in the name"},
        {{false, std::nullopt, QStringLiteral("Writing")}, drive("", ""), false, "nothing to look for"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DiskListView::taskUsesDisk(c.task, c.disk), c.expected) << c.why;

    // The same rule read off a real task.
    ProgressManager task;
    task.setTargetName(QStringLiteral("Untitled"));
    EXPECT_TRUE(DiskListView::taskUsesDisk(task, drive("disk9s1", "Untitled")));
    task.setTargetDeviceIdentifier(QStringLiteral("disk3s1"));
    EXPECT_FALSE(DiskListView::taskUsesDisk(task, drive("disk9s1", "Untitled")));
    EXPECT_TRUE(DiskListView::taskUsesDisk(task, drive("disk3s4", "x")));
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
