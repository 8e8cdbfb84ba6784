// The drive scan on simulated Macs: the standard world's drives, the
// internal-disk setting, the removable rules and the "/Volumes" fallback.
#include "Discovery/DiskUtility.h"

#include "support/MacWorld.h"
#include "support/OffMain.h"
#include "support/QStringPrinting.h"
#include "Platform/Dispatch.h"
#include "Platform/Plist.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Progress = QList<std::pair<double, QString>>;

// Holds what one scan reports: the result, every progress pair in order, how often and on which
// thread the completion ran, and which threads reported examining. completedOnMainThread starts
// true, so a scan that never completes can't pass the off-main check.
struct ScanOutcome {
    DiskUtility::Result<QList<DiskInfo>> result = QList<DiskInfo>();
    Progress progress;
    int completions = 0;
    bool completedOnMainThread = true;
    bool progressOnMainThread = false;
    // The threads that reported disks being examined.
    QSet<std::thread::id> examiningThreads;

    // An Error result reads as no disks, so the lookups below simply find nothing after a failed
    // scan.
    QList<DiskInfo> disks() const
    {
        const auto *list = std::get_if<QList<DiskInfo>>(&result);
        return list ? *list : QList<DiskInfo>();
    }
    // Returns the first disk whose volume name matches exactly, or nullopt.
    std::optional<DiskInfo> disk(const QString &name) const
    {
        for (const DiskInfo &d : disks())
            if (d.volumeName == name)
                return d;
        return std::nullopt;
    }
    // Sorted, so comparisons ignore scan order; duplicates are kept and would show.
    QStringList names() const
    {
        QStringList n;
        for (const DiskInfo &d : disks())
            n.append(d.volumeName);
        n.sort();
        return n;
    }
    // Needs an exact match of both percentage and text.
    bool reported(double percent, const QString &text) const { return progress.contains({percent, text}); }
    Progress texts(const QString &prefix) const
    {
        Progress matching;
        for (const auto &entry : progress)
            if (entry.second.startsWith(prefix))
                matching.append(entry);
        return matching;
    }
};

// Runs scanDisks as the application does and spins the event loop until
// its completion has been called.
ScanOutcome scan()
{
    // Both callbacks may run on other threads and possibly after a timeout has ended the wait.
    // They therefore share this state through a shared_ptr captured by value, guarded by the
    // mutex.
    struct Shared {
        std::mutex mutex;
        ScanOutcome outcome;
        std::atomic<bool> done{false};
    };
    auto shared = std::make_shared<Shared>();
    DiskUtility::scanDisks(
        [shared](const QString &message, double percent) {
            std::lock_guard lock(shared->mutex);
            shared->outcome.progress.append({percent, message});
            // Any single report on the main thread sets the flag, and nothing clears it.
            if (Dispatch::isMainThread())
                shared->outcome.progressOnMainThread = true;
            // Records the threads that report examining, so the test can check how many disks were
            // examined in parallel.
            if (message.startsWith("Examining disk: "))
                shared->outcome.examiningThreads.insert(std::this_thread::get_id());
        },
        [shared](const DiskUtility::Result<QList<DiskInfo>> &result) {
            std::lock_guard lock(shared->mutex);
            shared->outcome.result = result;
            shared->outcome.completedOnMainThread = Dispatch::isMainThread();
            ++shared->outcome.completions;
            shared->done = true;
        });
    // Waits up to 120 s; on timeout the EXPECT fails and whatever was gathered so far is returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shared->done.load(); }, 120000));
    std::lock_guard lock(shared->mutex);
    return shared->outcome;
}

// Runs the world's diskutil directly and fails the test on a non-zero exit; unparsable output
// gives an empty map.
QVariantMap toolDictionary(const MacWorld &world, const QStringList &arguments)
{
    const auto r = world.run("/usr/sbin/diskutil", arguments);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const auto parsed = Plist::parse(r.out);
    return parsed ? parsed->toMap() : QVariantMap();
}

// Creates the parent folders, then writes that many 'x' bytes. Its ASSERTs end only this helper,
// not the calling test.
void writeFile(const QString &path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(QByteArray(bytes, 'x')), bytes);
}

void setShowInternalDisks(bool on)
{
    UserDefaults::standard().setBool(AppSettings::Keys::showInternalDisks, on);
}

// Counts recorded calls equal to this one, program name included.
int count(const QList<QStringList> &calls, const QStringList &call)
{
    return int(std::count(calls.begin(), calls.end(), call));
}

} // namespace

// Clears the standard defaults before and after each test, so the internal-disk setting starts
// unset, which the scan treats as hidden, and no test sees another's setting.
class DiskScan : public ::testing::Test
{
protected:
    void SetUp() override { UserDefaults::standard().clear(); }
    void TearDown() override { UserDefaults::standard().clear(); }
};

TEST_F(DiskScan, StandardWorldOffersItsRemovableVolumes)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // A disk image mounted outside /Volumes counts like any removable volume.
    ASSERT_EQ(world.macsim({"make-image", world.path("/private/tmp/t.dmg"), "--volume", "Outside", "--size", "100m"})
                  .exitCode,
              0);
    QDir().mkpath(world.path("/private/tmp/mnt"));
    ASSERT_EQ(world.run("/usr/bin/hdiutil", {"attach", "-nobrowse", "-mountpoint", "/private/tmp/mnt", "/private/tmp/t.dmg"})
                  .exitCode,
              0);
    // Calls from attaching the image are dropped, so the counts below cover only the scan.
    world.clearCalls();
    Utilities::LogCapture log;

    const ScanOutcome first = scan();
    ASSERT_TRUE(std::holds_alternative<QList<DiskInfo>>(first.result));
    EXPECT_EQ(first.completions, 1);
    // Both the completion and every progress report arrive off the main thread.
    EXPECT_FALSE(first.completedOnMainThread);
    EXPECT_FALSE(first.progressOnMainThread);
    EXPECT_EQ(first.names(), (QStringList{"Backup", "Outside", "USB Stick"}));
    // In diskutil's order, whichever disk's examination ends first, so the
    // list does not shuffle between refreshes.
    const auto devices = [](const ScanOutcome &outcome) {
        QStringList out;
        for (const DiskInfo &d : std::get<QList<DiskInfo>>(outcome.result))
            out.append(d.deviceIdentifier);
        return out;
    };
    EXPECT_EQ(devices(first), (QStringList{"disk2s2", "disk4s1", "disk5s1"}));

    // One list run, then one info run per disk.
    const auto calls = world.calls();
    // Exactly one full listing, whatever the number of disks.
    EXPECT_EQ(count(calls, {"diskutil", "list", "-plist"}), 1);
    for (const QString &disk : QStringList{"disk0", "disk1", "disk2", "disk3", "disk4", "disk5"})
        EXPECT_EQ(count(calls, {"diskutil", "info", "-plist", disk}), 1) << disk.toStdString();

    // Every field, the sizes being what diskutil reports for the volume.
    struct Expected {
        QString name, device, mountPoint, wholeDisk;
    };
    // Outside is the image attached above, disk5s1 at /private/tmp/mnt, on whole disk disk5.
    for (const Expected &e : QList<Expected>{{"USB Stick", "disk2s2", "/Volumes/USB Stick", "disk2"},
                                             {"Backup", "disk4s1", "/Volumes/Backup", "disk3"},
                                             {"Outside", "disk5s1", "/private/tmp/mnt", "disk5"}}) {
        SCOPED_TRACE(e.name.toStdString());
        const auto d = first.disk(e.name);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->deviceIdentifier, e.device);
        EXPECT_EQ(d->mountPoint, e.mountPoint);
        EXPECT_TRUE(d->isRemovable);
        EXPECT_FALSE(d->isInternal);
        EXPECT_FALSE(d->hasMacOSInstalled);
        EXPECT_FALSE(d->id.isNull());
        const QVariantMap record = toolDictionary(world, {"info", "-plist", e.device});
        // Sizes come from diskutil's TotalSize and FreeSpace for the volume itself.
        EXPECT_EQ(d->size, record.value("TotalSize").toLongLong());
        EXPECT_EQ(d->freeSpace, record.value("FreeSpace").toLongLong());
        EXPECT_GT(d->size, 0);
        // The APFS volume resolves through its container to the USB SSD.
        const auto whole = offMain([&] { return DiskUtility::wholeDisk(d->deviceIdentifier); });
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->first, e.wholeDisk);
        EXPECT_EQ(d->physicalDisks, QStringList{e.wholeDisk});
    }
    // The container is listed as diskutil lists one: an empty partition
    // list beside its volumes, which the scan walked all the same.
    const QVariantMap container =
        toolDictionary(world, {"list", "-plist", "disk4"}).value("AllDisksAndPartitions").toList().value(0).toMap();
    EXPECT_EQ(container.value("Partitions"), QVariant(QVariantList()));
    EXPECT_FALSE(container.value("APFSVolumes").toList().isEmpty());
    // The stick's volume fills its partition; the APFS volume reports its
    // container's size.
    const QVariantMap stickList = toolDictionary(world, {"list", "-plist", "disk2"});
    const QVariantList partitions =
        stickList.value("AllDisksAndPartitions").toList().value(0).toMap().value("Partitions").toList();
    ASSERT_EQ(partitions.size(), 2);
    // Index 1 is the stick's second partition, the one holding the volume.
    EXPECT_EQ(first.disk("USB Stick")->size, partitions[1].toMap().value("Size").toLongLong());
    EXPECT_EQ(first.disk("Backup")->size, toolDictionary(world, {"info", "-plist", "disk4"}).value("Size").toLongLong());

    // Progress: the fixed steps, one pair of lines per disk, the end.
    ASSERT_GE(first.progress.size(), 6);
    EXPECT_EQ(first.progress.mid(0, 5), (Progress{{5, "Starting disk scan"},
                                                  {10, "Running diskutil command"},
                                                  {20, "Processing disk information"},
                                                  {30, "Parsing property list data"},
                                                  {40, "Found 6 disks to examine"}}));
    // The final count is the number of volumes offered, three here.
    EXPECT_EQ(first.progress.last(), std::make_pair(100.0, QString("Disk scan complete, found 3 removable disks")));
    const Progress examining = first.texts("Examining disk: ");
    // Six disks with two lines each gives 12.
    EXPECT_EQ(examining.size(), 12);
    QList<double> percents;
    for (const auto &[percent, text] : examining)
        if (!text.contains("Removable"))
            percents.append(percent);
    // Disks finish in any order, so the plain lines are sorted before matching them against 40 +
    // n·25/6. The first disk done gets about 44.17 and the sixth exactly 65, so examination spans
    // 40 to 65.
    std::sort(percents.begin(), percents.end());
    ASSERT_EQ(percents.size(), 6);
    for (int n = 1; n <= 6; ++n)
        EXPECT_NEAR(percents[n - 1], 40 + n * 25.0 / 6, 1e-9) << n;
    for (const auto &[disk, removable] : QList<std::pair<QString, QString>>{
             {"disk0", "false"}, {"disk1", "false"}, {"disk2", "true"}, {"disk3", "true"}, {"disk4", "true"}, {"disk5", "true"}}) {
        const auto it = std::find_if(examining.begin(), examining.end(),
                                     [&](const auto &e) { return e.second == "Examining disk: " + disk; });
        ASSERT_NE(it, examining.end()) << disk.toStdString();
        // The second line of a disk carries the same percentage.
        EXPECT_TRUE(first.reported(it->first, QString("Examining disk: %1 (Removable: %2)").arg(disk, removable)))
            << disk.toStdString();
    }
    for (const QString &name : QStringList{"USB Stick", "Backup", "Outside"}) {
        const Progress lines = first.texts("Processing volume: " + name);
        ASSERT_EQ(lines.size(), 1) << name.toStdString();
        // Each volume line falls within the examination span, above 40 and at most 65.
        EXPECT_GT(lines[0].first, 40);
        EXPECT_LE(lines[0].first, 65);
    }
    // The primary method succeeded, so no fallback line appears.
    EXPECT_TRUE(first.texts("Primary method failed").isEmpty());
    // Six disks, never more than four examined at once.
    EXPECT_GE(first.examiningThreads.size(), 1);
    EXPECT_LE(first.examiningThreads.size(), 4);

    // The internal system volumes are left out, with the reason logged.
    for (const QString &line : QStringList{"Skipping internal volume (showInternalDisks disabled): Macintosh HD (disk1s1)",
                                "Skipping internal volume (showInternalDisks disabled): Macintosh HD - Data (disk1s2)",
                                "Skipping volume: Preboot (disk1s3)", "Skipping volume: VM (disk1s5)",
                                "Skipping volume: Update (disk1s6)"})
        EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.texts().join('\n').toStdString();

    // Files written to a volume use its space: the next scan sees exactly
    // that much less free space, new ids, and values equal to the old ones.
    writeFile(world.path("/Volumes/USB Stick/data.bin"), 3'000'001);
    const ScanOutcome second = scan();
    ASSERT_TRUE(second.disk("USB Stick").has_value());
    // Writing 3'000'001 bytes leaves exactly that many fewer free bytes, while the size stays the
    // same.
    EXPECT_EQ(second.disk("USB Stick")->freeSpace, first.disk("USB Stick")->freeSpace - 3'000'001);
    EXPECT_EQ(second.disk("USB Stick")->size, first.disk("USB Stick")->size);
    EXPECT_NE(second.disk("USB Stick")->id, first.disk("USB Stick")->id);
    // The two are equal despite their new ids, because equality goes by device identifier.
    EXPECT_TRUE(*second.disk("USB Stick") == *first.disk("USB Stick"));
    EXPECT_EQ(devices(second), devices(first));

    // A volume whose file system cannot be queried is left out, never listed
    // with zero sizes.
    ASSERT_TRUE(QDir(world.path("/Volumes/USB Stick")).removeRecursively());
    log.clear();
    const ScanOutcome third = scan();
    // Only the USB Stick volume is missing; the other two are still offered.
    EXPECT_EQ(third.names(), (QStringList{"Backup", "Outside"}));
    const QStringList errors = log.texts().filter("Error getting volume info: ");
    // One error line, naming the volume's path.
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("/Volumes/USB Stick")) << errors[0].toStdString();
}

// A container that spans stores on two drives (as a Fusion Drive does)
// lives on both: its volumes are on each physical disk.
TEST_F(DiskScan, AContainerOnSeveralStoresIsOnEachOfTheirDisks)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString spare = world.addDisk({"--size", "8G", "--volume", "Spare:none"});
    // The store added below is named disk5s2, so the spare drive must come out as disk5.
    ASSERT_EQ(spare, QStringLiteral("disk5"));
    // diskutil lists Backup's container on its own store and the spare drive's partition.
    const auto parsed = Plist::parse(world.run("/usr/sbin/diskutil", {"list", "-plist"}).out);
    ASSERT_TRUE(parsed.has_value());
    QVariantMap list = parsed->toMap();
    QVariantList disks = list.value("AllDisksAndPartitions").toList();
    bool spanned = false;
    for (QVariant &entry : disks) {
        QVariantMap disk = entry.toMap();
        if (disk.value("DeviceIdentifier").toString() != QStringLiteral("disk4"))
            continue;
        QVariantList stores = disk.value("APFSPhysicalStores").toList();
        ASSERT_EQ(stores.size(), 1);
        EXPECT_EQ(stores.first().toMap().value("DeviceIdentifier").toString(), QStringLiteral("disk3s2"));
        // The same store twice names its disk once.
        stores << QVariantMap{{"DeviceIdentifier", QStringLiteral("disk5s2")}}
               << QVariantMap{{"DeviceIdentifier", QStringLiteral("disk3s2")}};
        disk.insert("APFSPhysicalStores", stores);
        entry = disk;
        spanned = true;
    }
    ASSERT_TRUE(spanned);
    list.insert("AllDisksAndPartitions", disks);
    // The edited list becomes diskutil's answer to list -plist, so the scan reads it while every
    // other run stays real.
    ASSERT_EQ(world.macsim({"fail", "--output", QString::fromUtf8(Plist::serialize(list)), "diskutil", "list", "-plist"})
                  .exitCode,
              0);

    const ScanOutcome outcome = scan();
    EXPECT_EQ(outcome.names(), (QStringList{"Backup", "USB Stick"}));
    const auto backup = outcome.disk("Backup");
    ASSERT_TRUE(backup.has_value());
    // The duplicate disk3s2 gives disk3 once; the stores give disk3, then disk5, in list order.
    EXPECT_EQ(backup->physicalDisks, (QStringList{"disk3", "disk5"}));
    // The container's own disk4 comes first, then its physical disks.
    EXPECT_EQ(backup->wholeDisks(), (QStringList{"disk4", "disk3", "disk5"}));
    const auto stick = outcome.disk("USB Stick");
    ASSERT_TRUE(stick.has_value());
    EXPECT_EQ(stick->physicalDisks, QStringList{"disk2"});
}

TEST_F(DiskScan, InternalVolumesOnlyWithTheSettingAndNeverWithASystem)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // The identifiers below put Scratch at s2 and Old Mac at s3; the folders made next let Old Mac
    // be judged as an OS volume.
    const QString internal = world.addDisk({"--internal", "--size", "100G", "--volume", "Scratch", "--volume", "Old Mac"});
    ASSERT_FALSE(internal.isEmpty());
    QDir().mkpath(world.path("/Volumes/Old Mac/Applications"));
    QDir().mkpath(world.path("/Volumes/Old Mac/Library"));
    // An NVMe SSD in an enclosure: its bus is no removable bus, but diskutil
    // says it is external.
    ASSERT_FALSE(world.addDisk({"--bus", "PCI-Express", "--media", "NVMe Enclosure", "--apfs", "Fast"}).isEmpty());
    // A removable drive with macOS on it is offered all the same.
    writeFile(world.path("/Volumes/USB Stick/System/Library/CoreServices/SystemVersion.plist"), 10);
    // Helper volumes are never offered; the comparison is exact.
    const QString helpers = world.addDisk({"--size", "8G", "--volume", "Recovery", "--volume", "recovery", "--volume",
                                           "Shared Support", "--volume", "iSCSI", "--volume", "Hardware"});
    ASSERT_FALSE(helpers.isEmpty());

    // The same world is scanned twice, first with the setting off, then on.
    for (const bool show : {false, true}) {
        SCOPED_TRACE(show ? "shown" : "hidden");
        setShowInternalDisks(show);
        Utilities::LogCapture log;
        const ScanOutcome outcome = scan();
        // Scratch appears only with the setting. recovery always appears because helper names
        // match case-sensitively. Fast is external, so it appears either way.
        const QStringList expected = show ? QStringList{"Backup", "Fast", "Scratch", "USB Stick", "recovery"}
                                          : QStringList{"Backup", "Fast", "USB Stick", "recovery"};
        EXPECT_EQ(outcome.names(), expected);
        EXPECT_EQ(outcome.progress.last(),
                  std::make_pair(100.0, QString("Disk scan complete, found %1 removable disks").arg(expected.size())));
        EXPECT_TRUE(outcome.disk("USB Stick")->hasMacOSInstalled);
        EXPECT_TRUE(outcome.disk("USB Stick")->isRemovable);
        EXPECT_FALSE(outcome.disk("recovery")->hasMacOSInstalled);
        ASSERT_TRUE(outcome.disk("Fast").has_value());
        EXPECT_TRUE(outcome.disk("Fast")->isRemovable);
        EXPECT_FALSE(outcome.disk("Fast")->isInternal);

        const QString scratch = internal + "s2", oldMac = internal + "s3";
        // Even with the setting on, internal volumes that hold a system are skipped, the world's
        // Macintosh HD among them.
        if (show) {
            const auto d = outcome.disk("Scratch");
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->deviceIdentifier, scratch);
            EXPECT_TRUE(d->isInternal);
            EXPECT_FALSE(d->isRemovable);
            EXPECT_FALSE(d->hasMacOSInstalled);
            EXPECT_TRUE(log.contains("Skipping internal OS volume: Old Mac (" + oldMac + ")"));
            EXPECT_TRUE(log.contains("Skipping internal OS volume: Macintosh HD (disk1s1)"));
        } else {
            EXPECT_TRUE(log.contains("Skipping internal volume (showInternalDisks disabled): Scratch (" + scratch + ")"));
            EXPECT_TRUE(log.contains("Skipping internal volume (showInternalDisks disabled): Old Mac (" + oldMac + ")"));
        }
        // Helper slices are Recovery at s2, Shared Support at s4, iSCSI at s5 and Hardware at s6;
        // lowercase recovery at s3 is not among them.
        for (const auto &[name, slice] : QList<std::pair<QString, int>>{
                 {"Recovery", 2}, {"Shared Support", 4}, {"iSCSI", 5}, {"Hardware", 6}})
            EXPECT_TRUE(log.contains(QString("Skipping volume: %1 (%2s%3)").arg(name, helpers).arg(slice)))
                << name.toStdString();
    }
}

TEST_F(DiskScan, RemovableRules)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // An internal SATA disk: fixed media, "Internal" true, not external.
    const QString disk = world.addDisk({"--internal", "--bus", "SATA", "--volume", "Plain"});
    ASSERT_FALSE(disk.isEmpty());

    // Each case: keys to set ("bool:true", "string:USB 3.1", "hide") and the answer.
    struct Case {
        QList<std::pair<QString, QString>> keys;
        bool removable;
    };
    // Only booleans count: string and int values act as absent. An explicit RemovableMedia false
    // outranks Removable true, but External true still makes the drive removable. Bus names match
    // exactly, so usb doesn't count while USB 3.1 does. Internal false makes even a PCI-Express
    // drive removable.
    const QList<Case> cases = {
        {{}, false},
        {{{"RemovableMedia", "bool:true"}}, true},
        {{{"RemovableMedia", "bool:false"}, {"Removable", "bool:true"}}, false},
        {{{"RemovableMedia", "hide"}, {"Removable", "bool:true"}}, true},
        {{{"RemovableMedia", "string:Yes"}, {"Removable", "bool:true"}}, true},
        {{{"RemovableMedia", "hide"}, {"Removable", "bool:false"}}, false},
        {{{"RemovableMedia", "bool:false"}, {"External", "bool:true"}}, true},
        {{{"External", "bool:false"}}, false},
        {{{"BusProtocol", "string:USB 3.1"}}, true},
        {{{"BusProtocol", "string:Thunderbolt 4"}}, true},
        {{{"BusProtocol", "string:SDXC"}}, true},
        {{{"BusProtocol", "string:FireWire"}}, true},
        {{{"BusProtocol", "string:usb"}}, false},
        {{{"BusProtocol", "string:PCI-Express"}}, false},
        {{{"BusProtocol", "hide"}}, false},
        {{{"BusProtocol", "int:1"}}, false},
        // Where diskutil says the drive sits counts whatever the bus.
        {{{"RemovableMediaOrExternalDevice", "bool:true"}}, true},
        {{{"RemovableMediaOrExternalDevice", "string:Yes"}}, false},
        {{{"Internal", "bool:false"}}, true},
        {{{"Internal", "hide"}}, false},
        {{{"Internal", "int:0"}}, false},
        {{{"BusProtocol", "string:PCI-Express"}, {"Internal", "bool:false"}}, true},
    };
    // The previous case's keys are reset first, so each case starts from the plain internal SATA
    // disk.
    QStringList changed;
    for (const Case &c : cases) {
        QStringList description;
        for (const QString &key : std::as_const(changed))
            ASSERT_EQ(world.macsim({"override", disk, key, "reset"}).exitCode, 0);
        changed.clear();
        for (const auto &[key, value] : c.keys) {
            description.append(key + "=" + value);
            changed.append(key);
            // The text before the first ':' is the kind and the rest is the value, absent for
            // hide. For example, "string:USB 3.1" adds "string" and "USB 3.1".
            QStringList args{"override", disk, key, value.section(':', 0, 0)};
            if (value.contains(':'))
                args.append(value.section(':', 1));
            ASSERT_EQ(world.macsim(args).exitCode, 0) << args.join(' ').toStdString();
        }
        EXPECT_EQ(offMain([&] { return DiskUtility::isRemovable(disk); }), c.removable)
            << description.join(", ").toStdString();
    }
    // A volume path asks about its drive; an unknown device is not removable.
    EXPECT_TRUE(offMain([] { return DiskUtility::isRemovable("/Volumes/USB Stick"); }));
    EXPECT_FALSE(offMain([] { return DiskUtility::isRemovable("disk99"); }));
}

TEST_F(DiskScan, FallsBackToTheVolumesFolderWhenTheListFails)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // The list run fails with this message, which sends the scan to the fallback.
    ASSERT_EQ(world.macsim({"fail", "--message", "list is broken", "diskutil", "list"}).exitCode, 0);
    ASSERT_FALSE(world.addDisk({"--internal", "--volume", "Scratch"}).isEmpty());
    // Folders without a volume behind them, and names the fallback skips.
    for (const QString &name : QStringList{"Shared Support", "Stray", "System Reserved"})
        ASSERT_TRUE(QDir().mkpath(world.path("/Volumes/" + name)));
    // Mounted outside /Volumes: only the disk list would find it.
    ASSERT_EQ(world.macsim({"make-image", world.path("/private/tmp/t.dmg"), "--volume", "Outside", "--size", "100m"})
                  .exitCode,
              0);
    QDir().mkpath(world.path("/private/tmp/mnt"));
    ASSERT_EQ(world.run("/usr/bin/hdiutil", {"attach", "-nobrowse", "-mountpoint", "/private/tmp/mnt", "/private/tmp/t.dmg"})
                  .exitCode,
              0);
    Utilities::LogCapture log;

    const ScanOutcome outcome = scan();
    ASSERT_TRUE(std::holds_alternative<QList<DiskInfo>>(outcome.result));
    // Only folders with a removable device behind them are offered. Scratch is internal and
    // hidden, and Outside is mounted outside /Volumes, so the fallback never sees it.
    EXPECT_EQ(outcome.names(), (QStringList{"Backup", "USB Stick"}));
    for (const auto &[name, device] :
         QList<std::pair<QString, QString>>{{"Backup", "disk4s1"}, {"USB Stick", "disk2s2"}}) {
        const auto d = outcome.disk(name);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->deviceIdentifier, device);
        EXPECT_EQ(d->mountPoint, "/Volumes/" + name);
        EXPECT_TRUE(d->isRemovable);
        EXPECT_FALSE(d->isInternal);
        const QVariantMap record = toolDictionary(world, {"info", "-plist", device});
        EXPECT_EQ(d->size, record.value("TotalSize").toLongLong());
        EXPECT_EQ(d->freeSpace, record.value("FreeSpace").toLongLong());
    }

    // Entries in name order: Backup, Macintosh HD, Scratch, Shared Support,
    // Stray, System Reserved, USB Stick.
    const double step = 25.0 / 7;
    // Only entries whose device can be read get an Examining line, and only offered ones get
    // Found. Macintosh HD, Shared Support, Stray and System Reserved get just their Checking line.
    const Progress expected = {
        {5, "Starting disk scan"},
        {10, "Running diskutil command"},
        {20, "Processing disk information"},
        {65, "Primary method failed, trying fallback method"},
        {70, "Found 7 volumes to examine"},
        {70 + 1 * step, "Checking volume: Backup"},
        {70 + 1 * step, "Examining device: disk4s1"},
        {70 + 1 * step, "Found volume: Backup"},
        {70 + 2 * step, "Checking volume: Macintosh HD"},
        {70 + 3 * step, "Checking volume: Scratch"},
        {70 + 3 * step, "Examining device: disk5s2"},
        {70 + 4 * step, "Checking volume: Shared Support"},
        {70 + 5 * step, "Checking volume: Stray"},
        {70 + 6 * step, "Checking volume: System Reserved"},
        {95, "Checking volume: USB Stick"},
        {95, "Examining device: disk2s2"},
        {95, "Found volume: USB Stick"},
        {100, "Disk scan complete, found 2 removable disks"},
    };
    // Sizes must match before the per-index comparison, so an extra or missing line fails here.
    ASSERT_EQ(outcome.progress.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(outcome.progress[i].second, expected[i].second) << i;
        EXPECT_DOUBLE_EQ(outcome.progress[i].first, expected[i].first) << i;
    }
    EXPECT_TRUE(log.contains("Skipping Shared Support volume in fallback: Shared Support"));
    EXPECT_TRUE(log.contains("Skipping internal volume in fallback (showInternalDisks disabled): Scratch"));

    // With the setting on, the internal volume appears.
    setShowInternalDisks(true);
    const ScanOutcome shown = scan();
    EXPECT_EQ(shown.names(), (QStringList{"Backup", "Scratch", "USB Stick"}));
    ASSERT_TRUE(shown.disk("Scratch").has_value());
    EXPECT_TRUE(shown.disk("Scratch")->isInternal);
}

TEST_F(DiskScan, AnEmptyDiskListEndsInAnEmptyFallback)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // With these three disks removed, the list leaves nothing to examine. An empty result then
    // counts as a failed primary method, and the fallback runs.
    for (const QString &disk : QStringList{"disk2", "disk3", "disk0"})
        ASSERT_EQ(world.macsim({"remove-disk", disk}).exitCode, 0);

    const ScanOutcome outcome = scan();
    ASSERT_TRUE(std::holds_alternative<QList<DiskInfo>>(outcome.result));
    EXPECT_TRUE(outcome.disks().isEmpty());
    EXPECT_EQ(outcome.progress, (Progress{{5, "Starting disk scan"},
                                          {10, "Running diskutil command"},
                                          {20, "Processing disk information"},
                                          {30, "Parsing property list data"},
                                          {40, "Found 0 disks to examine"},
                                          {65, "Primary method failed, trying fallback method"},
                                          {70, "Found 1 volumes to examine"},
                                          {95, "Checking volume: Macintosh HD"},
                                          {100, "Disk scan complete, found 0 removable disks"}}));

    // Without a Volumes folder the scan still ends, successfully and empty.
    ASSERT_TRUE(QFile::remove(world.path("/Volumes/Macintosh HD")));
    ASSERT_TRUE(QDir(world.path("/Volumes")).removeRecursively());
    const ScanOutcome bare = scan();
    ASSERT_TRUE(std::holds_alternative<QList<DiskInfo>>(bare.result));
    EXPECT_TRUE(bare.disks().isEmpty());
    // With no folder to read, the fallback reports no count and no volumes, so progress jumps from
    // 65 to 100.
    EXPECT_EQ(bare.progress.mid(5), (Progress{{65, "Primary method failed, trying fallback method"},
                                             {100, "Disk scan complete, found 0 removable disks"}}));
}

TEST_F(DiskScan, AHostileDiskListFallsBackAsAnUnreadableOneDoes)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QByteArray real = world.run("/usr/sbin/diskutil", {"list", "-plist"}).out;
    ASSERT_TRUE(real.contains("<string>disk2</string>"));
    QByteArray withNul = real;
    // Length 23 is 8 for the opening tag, 5 for disk2, 1 for the NUL and 9 for the closing tag;
    // without the explicit length, the literal would stop at the NUL.
    withNul.replace("<string>disk2</string>", QByteArray("<string>disk2\0</string>", 23));
    // Forty arrays, each holding the next one twice.
    QByteArray doubling("bplist00");
    for (int i = 0; i < 40; ++i)
        doubling += QByteArray("\xA2") + char(i + 1) + char(i + 1);
    doubling += '\xA0';
    // Records the document length before the second loop; that value is written as the last byte.
    const qsizetype table = doubling.size();
    for (int i = 0; i <= 40; ++i)
        doubling += QByteArray(1, char(8 + 3 * i));
    doubling += QByteArray(6, '\0') + '\x01' + '\x01' + QByteArray(7, '\0') + char(41) + QByteArray(8, '\0')
        + QByteArray(7, '\0') + char(table);
    // Checks the length as built: 8 header bytes, 3 per pass of the first loop, one byte after it,
    // 41 from the second loop and 32 at the end.
    ASSERT_EQ(doubling.size(), 8 + 3 * 40 + 1 + 41 + 32);

    // diskutil answers `list -plist` with the document; everything else as before.
    const QString answer = world.path("/private/tmp/list-answer");
    // The world's diskutil is replaced by a script. It answers only the exact arguments "list
    // -plist" from the answer file, and exec -a hands every other call to the simulator under the
    // name diskutil.
    const QString tool = world.path("/usr/sbin/diskutil");
    ASSERT_TRUE(QFile::remove(tool));
    {
        QFile script(tool);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/bash\n"
                                    "if [ $# = 2 ] && [ \"$1\" = list ] && [ \"$2\" = -plist ]; then cat '%1'; exit 0; fi\n"
                                    "exec -a diskutil '%2' \"$@\"\n")
                         .arg(answer, MacWorld::macsimProgram())
                         .toUtf8());
        // The script must be executable by its owner, or no diskutil run would start.
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }

    struct Case {
        const char *name;
        QByteArray document;
        bool fallsBack;
    };
    // Only the real answer is used as is. Each hostile document must send the scan to the
    // fallback, which still succeeds and finds Backup and USB Stick through /Volumes.
    const Case cases[] = {
        {"the real answer", real, false},
        {"a NUL in a string", withNul, true},
        {"shared arrays that double forty times", doubling, true},
        {"arrays nested 100,000 deep", "<plist>" + QByteArray("<array>").repeated(100000) + "</plist>", true},
    };
    const QString fallback = QStringLiteral("Primary method failed, trying fallback method");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(answer);
        // Truncate, so a shorter document keeps none of the previous one's tail.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.document);
        file.close();
        const ScanOutcome outcome = scan();
        ASSERT_TRUE(std::holds_alternative<QList<DiskInfo>>(outcome.result));
        // The fallback line is compared both ways, so the real answer must not trigger it either.
        EXPECT_EQ(outcome.reported(65, fallback), c.fallsBack);
        EXPECT_EQ(outcome.names(), (QStringList{"Backup", "USB Stick"}));
    }
}
