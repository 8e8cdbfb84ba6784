// Device lookups, drive layouts and the detaching of installer Shared
// Support images, on simulated Macs.
#include "Discovery/DiskUtility.h"

#include "Platform/Dispatch.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Services/Utilities.h"
#include "support/MacWorld.h"
#include "support/OffMain.h"
#include "support/QStringPrinting.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

using Target = DiskUtility::MultiInstallerTarget;

// Runs the target lookup through offMain, as the tests here do for each DiskUtility call; the
// result is empty when the device cannot be resolved.
std::optional<Target> layout(const QString &device)
{
    return offMain([device] { return DiskUtility::multiInstallerTarget(device); });
}

// A partition's size as the drive's partition list gives it.
qint64 listedSize(const MacWorld &world, const QString &whole, const QString &partition)
{
    // Takes sizes from the simulated world's own partition list, so expectations follow the world
    // rather than fixed numbers. Returns -1 when the output won't parse or no disk lists the
    // identifier.
    const auto r = world.run("/usr/sbin/diskutil", {"list", "-plist", whole});
    const auto parsed = Plist::parse(r.out);
    if (!parsed)
        return -1;
    for (const QVariant &disk : parsed->toMap().value("AllDisksAndPartitions").toList())
        for (const QVariant &p : disk.toMap().value("Partitions").toList())
            if (p.toMap().value("DeviceIdentifier").toString() == partition)
                return p.toMap().value("Size").toLongLong();
    return -1;
}

// Collects in image order the mount-point of each system entity that has one; entities without a
// mount point add nothing.
QStringList mountPointsOf(const QVariantList &images)
{
    QStringList mounts;
    for (const QVariant &image : images)
        for (const QVariant &entity : image.toMap().value("system-entities").toList())
            if (entity.toMap().contains("mount-point"))
                mounts.append(entity.toMap().value("mount-point").toString());
    return mounts;
}

// Keeps only recorded calls whose first element is the tool and drops that element, leaving just
// the arguments.
QList<QStringList> toolCalls(const MacWorld &world, const QString &tool)
{
    QList<QStringList> calls;
    for (const QStringList &call : world.calls())
        if (call.value(0) == tool)
            calls.append(call.mid(1));
    return calls;
}

} // namespace

TEST(DiskLayout, TargetsOfGptApfsMbrAndBareDrives)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // Each added drive's identifier is checked as non-empty below before any case uses it.
    const QString twoVolumes = world.addDisk({"--size", "16G", "--volume", "Alpha", "--volume", "Beta"});
    const QString mixed = world.addDisk({"--size", "32G", "--apfs", "One,Two:20G", "--volume", "Data"});
    const QString mbr = world.addDisk({"--size", "8G", "--scheme", "mbr", "--volume", "Left:msdos", "--volume", "Right:msdos"});
    const QString bare = world.addDisk({"--size", "4G", "--scheme", "none", "--volume", "Whole:msdos"});
    for (const QString &disk : {twoVolumes, mixed, mbr, bare})
        ASSERT_FALSE(disk.isEmpty());
    // The container of the mixed drive's APFS partition.
    const QString container = offMain([&] { return DiskUtility::deviceIdentifier("/Volumes/Two"); }).value_or("?");
    ASSERT_TRUE(container.startsWith("disk")) << container.toStdString();

    struct Case {
        QString volume;
        Target expected;
    };
    // For whole disk disk2 and slice 2, gives disk2s2 paired with the size that disk2's partition
    // list gives it.
    const auto partition = [&](const QString &whole, int slice) {
        const QString id = whole + "s" + QString::number(slice);
        return std::make_pair(std::optional<QString>(id), listedSize(world, whole, id));
    };
    // With no part, the target has no partition and partitionSize 0, as the bare-drive case
    // expects.
    const auto target = [&](const QString &whole, qint64 wholeSize, std::optional<std::pair<std::optional<QString>, qint64>> part,
                            QStringList others, QStringList container) {
        return Target{whole, wholeSize, part ? part->first : std::nullopt, part ? part->second : 0, others, container};
    };
    // The container's volumes are named under its own whole disk, so its second volume is
    // containerWhole + "s2". It still resolves to partition 2 of the mixed drive, with One and Two
    // as container volumes.
    const QString containerWhole = wholeDiskIdentifier(container);
    const QList<Case> cases = {
        // The stick: EFI and one volume, so no other partition.
        {"disk2s2", target("disk2", 32'017'047'552, partition("disk2", 2), {}, {})},
        // An APFS volume resolves to the physical disk of its container's store.
        {"disk4s1", target("disk3", 64'023'257'088, partition("disk3", 2), {}, {"Backup"})},
        {"/Volumes/Backup", target("disk3", 64'023'257'088, partition("disk3", 2), {}, {"Backup"})},
        {twoVolumes + "s2", target(twoVolumes, 16'000'000'000, partition(twoVolumes, 2), {twoVolumes + "s3"}, {})},
        {twoVolumes + "s3", target(twoVolumes, 16'000'000'000, partition(twoVolumes, 3), {twoVolumes + "s2"}, {})},
        {containerWhole + "s2", target(mixed, 32'000'000'000, partition(mixed, 2), {mixed + "s3"}, {"One", "Two"})},
        {mixed + "s3", target(mixed, 32'000'000'000, partition(mixed, 3), {mixed + "s2"}, {})},
        // No EFI partition on a master boot record.
        {mbr + "s1", target(mbr, 8'000'000'000, partition(mbr, 1), {mbr + "s2"}, {})},
        // A volume on the whole disk: the drive alone.
        {bare, target(bare, 4'000'000'000, std::nullopt, {}, {})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.volume.toStdString());
        // Checks the expectation itself first: a -1 from listedSize fails here and not as a
        // puzzling mismatch later. Cases without a partition compare 1 > 0.
        ASSERT_GT(c.expected.partition ? c.expected.partitionSize : 1, 0);
        const auto got = layout(c.volume);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->wholeDisk, c.expected.wholeDisk);
        EXPECT_EQ(got->wholeDiskSize, c.expected.wholeDiskSize);
        EXPECT_EQ(got->partition, c.expected.partition);
        EXPECT_EQ(got->partitionSize, c.expected.partitionSize);
        EXPECT_EQ(got->otherPartitions, c.expected.otherPartitions);
        EXPECT_EQ(got->containerVolumes, c.expected.containerVolumes);
    }

    // An unknown device gives no target at all.
    EXPECT_EQ(layout("disk99"), std::nullopt);
}

TEST(DiskLayout, TheToolRunsOfALayout)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());

    // Calls made while setting up the world are cleared, so only this lookup's diskutil runs are
    // compared.
    world.clearCalls();
    ASSERT_TRUE(layout("disk4s1").has_value());
    // The list pins count and order: info on the volume, on its physical disk, then on the volume
    // again, then one list each of container disk4 and physical disk3. Any extra or reordered run
    // fails.
    EXPECT_EQ(toolCalls(world, "diskutil"), (QList<QStringList>{{"info", "-plist", "disk4s1"},
                                                                {"info", "-plist", "disk3"},
                                                                {"info", "-plist", "disk4s1"},
                                                                {"list", "-plist", "disk4"},
                                                                {"list", "-plist", "disk3"}}));
    world.clearCalls();
    ASSERT_TRUE(layout("disk2s2").has_value());
    // A plain partition costs five info runs but only one list, that of disk2.
    EXPECT_EQ(toolCalls(world, "diskutil"), (QList<QStringList>{{"info", "-plist", "disk2s2"},
                                                                {"info", "-plist", "disk2"},
                                                                {"info", "-plist", "disk2"},
                                                                {"info", "-plist", "disk2s2"},
                                                                {"info", "-plist", "disk2"},
                                                                {"list", "-plist", "disk2"}}));

    // A drive whose partition list cannot be read is still the whole drive.
    ASSERT_EQ(world.macsim({"fail", "diskutil", "list", "-plist", "disk2"}).exitCode, 0);
    ASSERT_EQ(world.macsim({"fail", "diskutil", "list", "-plist", "disk3"}).exitCode, 0);
    // With no partition list the whole disk and its size remain, but there is no partition, the
    // size is 0 and there are no other partitions or container volumes.
    EXPECT_EQ(layout("disk2s2"), (Target{"disk2", 32'017'047'552, std::nullopt, 0, {}, {}}));
    // The container's own list still names its volumes, but without the
    // drive's partitions the target is the drive alone.
    EXPECT_EQ(layout("disk4s1"), (Target{"disk3", 64'023'257'088, std::nullopt, 0, {}, {}}));
    // Without the volume's own dictionary there is no target.
    ASSERT_EQ(world.macsim({"fail", "diskutil", "info", "-plist", "disk2s2"}).exitCode, 0);
    // Once the volume's own info run fails, not even the whole disk is found, so the result is
    // nullopt.
    EXPECT_EQ(layout("disk2s2"), std::nullopt);
}

TEST(DiskLayout, WholeDiskMountPointAndDeviceLookups)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // The identifiers below put the unmounted Parked volume at s2 and the mounted Here volume at
    // s3.
    const QString drive = world.addDisk({"--size", "8G", "--volume", "Parked:hfs::unmounted", "--volume", "Here"});
    ASSERT_FALSE(drive.isEmpty());

    using Whole = std::optional<std::pair<QString, qint64>>;
    // A partition, a whole disk, an APFS volume, its container and a mount path each map to the
    // physical whole disk and its byte size; disk99 maps to nothing.
    const QList<std::pair<QString, Whole>> wholes = {
        {"disk2s2", Whole({"disk2", 32'017'047'552})},
        {"disk2", Whole({"disk2", 32'017'047'552})},
        {"disk4s1", Whole({"disk3", 64'023'257'088})},
        {"disk4", Whole({"disk3", 64'023'257'088})},
        {"/Volumes/Backup", Whole({"disk3", 64'023'257'088})},
        {drive + "s2", Whole({drive, 8'000'000'000})},
        {"disk1s1", Whole({"disk0", 500'277'790'720})},
        {"disk99", std::nullopt},
    };
    for (const auto &[device, expected] : wholes)
        EXPECT_EQ(offMain([device] { return DiskUtility::wholeDisk(device); }), expected) << device.toStdString();

    using Text = std::optional<QString>;
    const QList<std::pair<QString, Text>> mounts = {
        {"disk2s2", Text("/Volumes/USB Stick")},
        {"/Volumes/Backup", Text("/Volumes/Backup")},
        {"disk1s1", Text("/")},
        {"disk2", std::nullopt},        // a whole disk is not mounted
        {drive + "s2", std::nullopt},   // unmounted partition
        {drive + "s3", Text("/Volumes/Here")},
        {"disk99", std::nullopt},
    };
    for (const auto &[device, expected] : mounts)
        EXPECT_EQ(offMain([device] { return DiskUtility::mountPoint(device); }), expected) << device.toStdString();

    // Only exact mount points resolve: /Applications lies on the root volume yet gives nothing. A
    // bare identifier comes back as given.
    const QList<std::pair<QString, Text>> devices = {
        {"/Volumes/USB Stick", Text("disk2s2")},
        {"/Volumes/Backup", Text("disk4s1")},
        {"/Volumes/Here", Text(drive + "s3")},
        {"/", Text("disk1s1")},
        {"disk2", Text("disk2")},
        {"/Volumes/Nothing", std::nullopt},
        {"/Applications", std::nullopt},
    };
    for (const auto &[path, expected] : devices)
        EXPECT_EQ(offMain([path] { return DiskUtility::deviceIdentifier(path); }), expected) << path.toStdString();

    // The dictionaries themselves.
    const auto info = offMain([] { return DiskUtility::diskInfo("disk2s2"); });
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->value("VolumeName").toString(), "USB Stick");
    // A failing diskutil run gives nullopt, not an empty dictionary.
    EXPECT_EQ(offMain([] { return DiskUtility::runDiskutilPlist({"info", "-plist", "disk99"}); }), std::nullopt);
    // Output that is no dictionary.
    EXPECT_EQ(offMain([] { return DiskUtility::runDiskutilPlist({"list"}); }), std::nullopt);
}

TEST(SharedSupportImages, LeftoverInstallerImagesAreDetachedAndOthersStay)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString user = SystemPaths::userName();
    const QString appImage = "/Applications/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg";
    // A second installer, on the desktop.
    const auto added = world.macsim({"add-installer", "sonoma", world.path("/Users/" + user + "/Desktop")});
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    // The installer was added under the mapped path, but the image is named by the path the code
    // under test sees.
    const QString desktopImage = "/Users/" + user + "/Desktop/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg";
    // The same image outside an installer, and a third installer's image in
    // use by an analysis at a random mount point.
    const QString looseImage = "/Users/" + user + "/Downloads/SharedSupport.dmg";
    ASSERT_TRUE(QFile::copy(world.path(appImage), world.path(looseImage)));
    ASSERT_EQ(world.macsim({"add-installer", "sonoma", world.path("/private/tmp/analysis")}).exitCode, 0);
    const QString analysedImage = "/private/tmp/analysis/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg";

    // An ASSERT inside this lambda returns only from the lambda, so a failed attach is reported
    // but the test body carries on.
    const auto attach = [&](const QStringList &arguments) {
        const auto r = world.run("/usr/bin/hdiutil", QStringList{"attach", "-nobrowse"} + arguments);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    };
    attach({appImage});
    attach({looseImage});
    attach({"-mountrandom", "/private/tmp", analysedImage});
    attach({desktopImage});
    // The four mounts are taken in the order of the attach calls above: app, loose, random,
    // desktop.
    const QStringList allMounts = mountPointsOf(world.attachedImages());
    ASSERT_EQ(allMounts.size(), 4);
    const QString appMount = allMounts[0], looseMount = allMounts[1], randomMount = allMounts[2],
                  desktopMount = allMounts[3];
    EXPECT_TRUE(appMount.startsWith("/Volumes/"));
    EXPECT_TRUE(looseMount.startsWith("/Volumes/"));
    EXPECT_TRUE(randomMount.startsWith("/private/tmp/"));

    // Only installer images count: the loose copy and the image at a random mount under
    // /private/tmp are left out.
    EXPECT_EQ(offMain([] { return DiskUtility::sharedSupportMountPoints(); }), (QStringList{appMount, desktopMount}));

    // In the background: one detach fails and is logged with hdiutil's words.
    ASSERT_EQ(world.macsim({"fail", "--message", "hdiutil: couldn't eject - Resource busy", "hdiutil", "detach",
                            desktopMount})
                  .exitCode,
              0);
    world.clearCalls();
    {
        Utilities::LogCapture log;
        struct Shared {
            std::mutex mutex;
            QList<DiskUtility::Result<qint64>> results;
            bool onMainThread = false;
        };
        // The callback captures the shared_ptr by value, so the state outlives this block whatever
        // thread runs it and whenever; the mutex orders its writes against the reads here.
        auto shared = std::make_shared<Shared>();
        DiskUtility::detachSharedSupportVolumes([shared](const DiskUtility::Result<qint64> &result) {
            std::lock_guard lock(shared->mutex);
            shared->results.append(result);
            shared->onMainThread = Dispatch::isMainThread();
        });
        // Waits up to 60 s for the first callback, then for dispatched work to go idle, so that a
        // second callback would be counted.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            std::lock_guard lock(shared->mutex);
            return !shared->results.isEmpty();
        }, 60000));
        ASSERT_TRUE(Dispatch::waitForGlobalIdle());
        std::lock_guard lock(shared->mutex);
        ASSERT_EQ(shared->results.size(), 1);
        EXPECT_FALSE(shared->onMainThread);
        ASSERT_TRUE(std::holds_alternative<qint64>(shared->results[0]));
        // The count is 1, the app image only; the failed desktop detach is not counted.
        EXPECT_EQ(std::get<qint64>(shared->results[0]), 1);
        EXPECT_TRUE(log.contains("Detached installer Shared Support volume: " + appMount));
        const QStringList failures = log.texts().filter("Failed to detach Shared Support volume: ");
        ASSERT_EQ(failures.size(), 1);
        // The failure line is the prefix followed by hdiutil's own message.
        EXPECT_EQ(failures[0].trimmed(), "Failed to detach Shared Support volume: hdiutil: couldn't eject - Resource busy");
    }
    // One listing, then one forced detach for each Shared Support mount, including the one that
    // fails.
    EXPECT_EQ(toolCalls(world, "hdiutil"), (QList<QStringList>{{"info", "-plist"},
                                                               {"detach", appMount, "-force"},
                                                               {"detach", desktopMount, "-force"}}));
    // The desktop image stays attached because its detach failed; the others were never
    // candidates.
    EXPECT_EQ(mountPointsOf(world.attachedImages()), (QStringList{looseMount, randomMount, desktopMount}));
    EXPECT_FALSE(QFileInfo::exists(world.path(appMount)));

    // Synchronously, once the image lets go: only what was detached is named.
    {
        Utilities::LogCapture log;
        // While the failure is still set, the synchronous call frees nothing and returns an empty
        // list; after clear-failures it returns the one mount it freed.
        EXPECT_EQ(offMain([] { return DiskUtility::detachSharedSupportVolumesSynchronously(); }), QStringList());
        ASSERT_EQ(world.macsim({"clear-failures"}).exitCode, 0);
        EXPECT_EQ(offMain([] { return DiskUtility::detachSharedSupportVolumesSynchronously(); }),
                  QStringList{desktopMount});
        // Neither synchronous run writes to the log, not even the first one with its failed
        // detach.
        EXPECT_TRUE(log.texts().isEmpty()) << log.texts().join('\n').toStdString();
    }
    EXPECT_EQ(mountPointsOf(world.attachedImages()), (QStringList{looseMount, randomMount}));

    // Nothing left to detach: hdiutil is asked once, and the answer is 0.
    world.clearCalls();
    // These are atomics because the callback runs on another thread. count starts at -1, so an
    // error result or no callback can't pass for 0.
    std::atomic<int> completions{0};
    std::atomic<qint64> count{-1};
    DiskUtility::detachSharedSupportVolumes([&](const DiskUtility::Result<qint64> &result) {
        if (const qint64 *n = std::get_if<qint64>(&result))
            count = *n;
        ++completions;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions.load() > 0; }, 60000));
    ASSERT_TRUE(Dispatch::waitForGlobalIdle());
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(count.load(), 0);
    // With no Shared Support mounts left, only the listing runs.
    EXPECT_EQ(toolCalls(world, "hdiutil"), (QList<QStringList>{{"info", "-plist"}}));
}

TEST(SharedSupportImages, HdiutilRunsGiveStatusAndCombinedOutput)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // A successful run gives status 0 and text that parses as a plist.
    const auto [okStatus, okText] = offMain([] { return DiskUtility::runHdiutil({"info", "-plist"}); });
    EXPECT_EQ(okStatus, 0);
    EXPECT_TRUE(Plist::parse(okText.toUtf8()).has_value());

    ASSERT_EQ(world.macsim({"fail", "--status", "16", "--message", "hdiutil: detach failed - No such file or directory",
                            "hdiutil", "detach"})
                  .exitCode,
              0);
    const auto [status, text] = offMain([] { return DiskUtility::runHdiutil({"detach", "/Volumes/Nothing"}); });
    // The exit status 16 set by macsim comes through unchanged.
    EXPECT_EQ(status, 16);
    // Standard error arrives in the same text.
    EXPECT_EQ(text.trimmed(), "hdiutil: detach failed - No such file or directory");

    // A listing that hdiutil refuses gives no mount points.
    ASSERT_EQ(world.macsim({"fail", "hdiutil", "info"}).exitCode, 0);
    // A failing listing gives an empty list, not an error.
    EXPECT_EQ(offMain([] { return DiskUtility::sharedSupportMountPoints(); }), QStringList());
}

// The volume that holds a path is the one its real path lies on: links
// (absolute or relative) and a ".." after a link are followed as the file
// system follows them, and names compare as a Mac volume compares them.
TEST(DiskLayout, TheVolumeThatHoldsAPathIsWhereItReallyLies)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // Paths are built from the unmapped home and pass through world.path wherever files are made.
    const QString home = SystemPaths::unmap(SystemPaths::home());
    const QString installers = world.path("/Volumes/USB Stick/Installers");
    ASSERT_TRUE(QDir().mkpath(installers + "/Deeper"));
    ASSERT_TRUE(QDir().mkpath(world.path(home)));
    ASSERT_TRUE(QFile::link(installers, world.path(home + "/StickLink")));
    // Resolved from the folder holding the link, so ../../ climbs from home to the world's root.
    ASSERT_TRUE(QFile::link("../../Volumes/USB Stick/Installers", world.path(home + "/RelativeLink")));
    ASSERT_TRUE(QFile::link(installers + "/Deeper", world.path(home + "/Deeper")));

    using Held = std::optional<QString>;
    // Mapped and unmapped forms both resolve. Deeper/../ applies .. after following the link and
    // lands in Installers, and StickLink/../../ climbs to /Volumes and reaches Backup. Lowercase
    // names still match. USB Stickier shows the match is by whole name, not prefix, so it falls to
    // /.
    const QList<std::pair<QString, Held>> paths = {
        {world.path("/Volumes/USB Stick/Installers/A.app"), Held("/Volumes/USB Stick")},
        {"/Volumes/USB Stick/Installers/A.app", Held("/Volumes/USB Stick")},
        {world.path(home + "/StickLink/A.app"), Held("/Volumes/USB Stick")},
        {world.path(home + "/RelativeLink/A.app"), Held("/Volumes/USB Stick")},
        {world.path(home + "/Deeper/../A.app"), Held("/Volumes/USB Stick")},
        {world.path(home + "/StickLink/../../Backup/A.app"), Held("/Volumes/Backup")},
        {"/volumes/usb STICK/Installers/A.app", Held("/Volumes/USB Stick")},
        {"/Volumes/USB Stickier/A.app", Held("/")},
        {world.path(home + "/A.app"), Held("/")},
    };
    for (const auto &[path, expected] : paths) {
        // The result holds either an optional mount point or an Error, and every case here must
        // give the optional.
        const auto held = offMain([path] { return DiskUtility::mountPointHolding(path); });
        ASSERT_TRUE(std::holds_alternative<Held>(held)) << path.toStdString();
        EXPECT_EQ(std::get<Held>(held), expected) << path.toStdString();
    }

    // Without diskutil's list, where it lies can't be told.
    ASSERT_EQ(world.macsim({"fail", "diskutil", "list"}).exitCode, 0);
    const QString linked = world.path(home + "/StickLink/A.app");
    // With the list failing, the call gives Error rather than falling back to /.
    EXPECT_TRUE(std::holds_alternative<DiskUtility::Error>(
        offMain([linked] { return DiskUtility::mountPointHolding(linked); })));
}
