// The simulated Mac: its world and its stand-in tools, run as real
// processes with the argument lists the application uses.
#include "support/MacWorld.h"

#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const QString kSonoma = QStringLiteral("/Applications/Install macOS Sonoma.app");
const QString kSharedSupport = kSonoma + QStringLiteral("/Contents/SharedSupport/SharedSupport.dmg");

QVariantMap parseMap(const QByteArray &bytes)
{
    const auto parsed = Plist::parse(bytes);
    EXPECT_TRUE(parsed.has_value()) << bytes.toStdString();
    return parsed ? parsed->toMap() : QVariantMap();
}

// python3's plistlib reads the same property list as the project's adapter.
void expectPythonAgrees(const QByteArray &plist)
{
    const auto ours = Plist::parse(plist);
    ASSERT_TRUE(ours.has_value());
    // The system's python starts faster than a version manager's shim.
    const QString program = QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                                  : QStringLiteral("python3");
    const MacWorld::Result python = MacWorld::runProgram(
        program,
        {QStringLiteral("-c"),
         QStringLiteral("import json, plistlib, sys; print(json.dumps(plistlib.loads(sys.stdin.buffer.read())))")},
        plist);
    ASSERT_EQ(python.exitCode, 0) << python.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(python.out), QJsonDocument::fromVariant(*ours));
}

QStringList names(const QVariantList &entries, const QString &key)
{
    QStringList list;
    for (const QVariant &e : entries)
        list.append(e.toMap().value(key).toString());
    return list;
}

QVariantMap entryWith(const QVariantList &entries, const QString &key, const QString &value)
{
    for (const QVariant &e : entries)
        if (e.toMap().value(key).toString() == value)
            return e.toMap();
    return {};
}

MacWorld::Result attachForReading(const MacWorld &world, const QString &image)
{
    // The exact argument list the installer analysis uses.
    return world.run(QStringLiteral("/usr/bin/hdiutil"),
                     {QStringLiteral("attach"), QStringLiteral("-plist"), QStringLiteral("-nobrowse"),
                      QStringLiteral("-noverify"), QStringLiteral("-readonly"), QStringLiteral("-mountrandom"),
                      SystemPaths::temporaryDirectory(), image});
}

QString mountPointOf(const QVariantMap &attachOutput)
{
    for (const QVariant &e : attachOutput.value(QStringLiteral("system-entities")).toList())
        if (e.toMap().contains(QStringLiteral("mount-point")))
            return e.toMap().value(QStringLiteral("mount-point")).toString();
    return {};
}

} // namespace

TEST(MacWorld, InitMakesAMacWithInstallersDrivesAndTools)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    EXPECT_EQ(SystemPaths::root(), world.root());

    for (const QString &folder : {QStringLiteral("/Applications"), QStringLiteral("/Volumes"), QStringLiteral("/private/tmp"),
                                  QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
        EXPECT_TRUE(QFileInfo(world.path(folder)).isDir()) << folder.toStdString();
    for (const QString &folder : {SystemPaths::downloads(), SystemPaths::desktop(),
                                  SystemPaths::home() + QStringLiteral("/Library/Preferences")})
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    for (const QString &tool : {QStringLiteral("/usr/sbin/diskutil"), QStringLiteral("/usr/bin/hdiutil"),
                                QStringLiteral("/usr/bin/sudo")}) {
        EXPECT_TRUE(QFileInfo(world.path(tool)).isExecutable()) << tool.toStdString();
        EXPECT_EQ(SystemPaths::toolPath(tool), world.path(tool));
    }
    // The system volume is "/" and also appears under Volumes/.
    EXPECT_EQ(QFileInfo(world.path(QStringLiteral("/Volumes/Macintosh HD"))).canonicalFilePath(),
              QFileInfo(world.root()).canonicalFilePath());
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/System/Library/CoreServices/SystemVersion.plist"))));

    // One installer per generation, each with what tells it apart.
    struct Installer {
        QString bundle, platformVersion;
        bool createinstallmedia;
        QStringList payloads;
    };
    const QList<Installer> installers = {
        {kSonoma, QStringLiteral("14.2"), true, {QStringLiteral("SharedSupport.dmg")}},
        {QStringLiteral("/Applications/Install macOS Catalina.app"), QStringLiteral("10.15"), true,
         {QStringLiteral("InstallInfo.plist"), QStringLiteral("InstallESD.dmg"), QStringLiteral("BaseSystem.dmg")}},
        {QStringLiteral("/Applications/Install OS X El Capitan.app"), QStringLiteral("10.11.6"), true,
         {QStringLiteral("InstallESD.dmg")}},
        {QStringLiteral("/Applications/Install OS X Mountain Lion.app"), QStringLiteral("10.8.5"), false,
         {QStringLiteral("InstallESD.dmg")}},
    };
    for (const Installer &i : installers) {
        const QString contents = world.path(i.bundle) + QStringLiteral("/Contents");
        const QVariantMap info = Plist::readFile(contents + QStringLiteral("/Info.plist")).value_or(QVariant()).toMap();
        EXPECT_EQ(info.value(QStringLiteral("DTPlatformVersion")).toString(), i.platformVersion);
        EXPECT_EQ(info.value(QStringLiteral("CFBundleDisplayName")).toString() + QStringLiteral(".app"),
                  QFileInfo(i.bundle).fileName());
        EXPECT_FALSE(info.value(QStringLiteral("CFBundleShortVersionString")).toString().isEmpty());
        EXPECT_EQ(QFileInfo(contents + QStringLiteral("/Resources/createinstallmedia")).isExecutable(), i.createinstallmedia)
            << i.bundle.toStdString();
        qint64 size = 0;
        for (QDirIterator it(world.path(i.bundle), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
            it.next();
            size += it.fileInfo().size();
        }
        EXPECT_GE(size, 1'000'000'000) << "a full installer, not a stub: " << i.bundle.toStdString();
        for (const QString &payload : i.payloads)
            EXPECT_TRUE(QFileInfo::exists(contents + QStringLiteral("/SharedSupport/") + payload)) << payload.toStdString();
    }
    const QVariantMap installInfo =
        Plist::readFile(world.path(QStringLiteral("/Applications/Install macOS Catalina.app/Contents/SharedSupport/InstallInfo.plist")))
            .value_or(QVariant())
            .toMap();
    EXPECT_EQ(installInfo.value(QStringLiteral("System Image Info")).toMap().value(QStringLiteral("version")).toString(),
              QStringLiteral("10.15.7"));

    // Images are sparse: their size costs no disk space.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(world.path(kSharedSupport)).constData(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1'000'000);

    const QVariantMap machine = Plist::readFile(world.root() + QStringLiteral("/.macsim/machine.plist")).value_or(QVariant()).toMap();
    EXPECT_EQ(machine.value(QStringLiteral("model")).toString(), QStringLiteral("MacBookPro18,3"));
    EXPECT_EQ(machine.value(QStringLiteral("arm64")).typeId(), QMetaType::Bool);
    EXPECT_EQ(machine.value(QStringLiteral("hypervisor")).typeId(), QMetaType::Bool);
    EXPECT_TRUE(machine.contains(QStringLiteral("boardID")));
    EXPECT_TRUE(machine.contains(QStringLiteral("target")));
    ASSERT_EQ(world.macsim({QStringLiteral("set-machine"), QStringLiteral("hypervisor"), QStringLiteral("true")}).exitCode, 0);
    EXPECT_TRUE(Plist::readFile(world.root() + QStringLiteral("/.macsim/machine.plist"))
                    ->toMap().value(QStringLiteral("hypervisor")).toBool());

    // A tool the simulated Mac lacks is the system's own; a macOS tool never is.
    EXPECT_EQ(SystemPaths::toolPath(QStringLiteral("/bin/sh")), QStringLiteral("/bin/sh"));
    EXPECT_EQ(SystemPaths::toolPath(QStringLiteral("/usr/sbin/asr")), world.path(QStringLiteral("/usr/sbin/asr")));
    EXPECT_TRUE(SystemPaths::processEnvironment().value(QStringLiteral("PATH")).startsWith(
        world.path(QStringLiteral("/usr/sbin")) + QLatin1Char(':') + world.path(QStringLiteral("/usr/bin")) + QLatin1Char(':')));
}

TEST(MacWorld, DiskListHasTheDrivesTheScanNeeds)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const MacWorld::Result r = world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    expectPythonAgrees(r.out);
    const QVariantList disks = parseMap(r.out).value(QStringLiteral("AllDisksAndPartitions")).toList();
    EXPECT_EQ(names(disks, QStringLiteral("DeviceIdentifier")),
              (QStringList{QStringLiteral("disk0"), QStringLiteral("disk1"), QStringLiteral("disk2"), QStringLiteral("disk3"),
                           QStringLiteral("disk4")}));

    // The internal container: the system's volumes, "/" among them.
    const QVariantMap container = entryWith(disks, QStringLiteral("DeviceIdentifier"), QStringLiteral("disk1"));
    const QVariantList systemVolumes = container.value(QStringLiteral("APFSVolumes")).toList();
    EXPECT_EQ(names(systemVolumes, QStringLiteral("VolumeName")),
              (QStringList{QStringLiteral("Macintosh HD"), QStringLiteral("Macintosh HD - Data"), QStringLiteral("Preboot"),
                           QStringLiteral("Recovery"), QStringLiteral("VM"), QStringLiteral("Update")}));
    EXPECT_EQ(entryWith(systemVolumes, QStringLiteral("VolumeName"), QStringLiteral("Macintosh HD")).value(QStringLiteral("MountPoint")),
              QStringLiteral("/"));
    EXPECT_FALSE(entryWith(systemVolumes, QStringLiteral("VolumeName"), QStringLiteral("Recovery")).contains(QStringLiteral("MountPoint")));

    // The stick: EFI, then its volume, mounted as a real folder.
    const QVariantList stick = entryWith(disks, QStringLiteral("DeviceIdentifier"), QStringLiteral("disk2"))
                                   .value(QStringLiteral("Partitions")).toList();
    ASSERT_EQ(stick.size(), 2);
    EXPECT_EQ(stick[0].toMap().value(QStringLiteral("Content")), QStringLiteral("EFI"));
    EXPECT_EQ(stick[1].toMap().value(QStringLiteral("MountPoint")), QStringLiteral("/Volumes/USB Stick"));
    EXPECT_TRUE(QFileInfo(world.path(QStringLiteral("/Volumes/USB Stick"))).isDir());
    // The SSD's APFS container names its physical store.
    const QVariantMap backup = entryWith(disks, QStringLiteral("DeviceIdentifier"), QStringLiteral("disk4"));
    EXPECT_EQ(backup.value(QStringLiteral("APFSPhysicalStores")).toList().value(0).toMap().value(QStringLiteral("DeviceIdentifier")),
              QStringLiteral("disk3s2"));
    EXPECT_EQ(names(backup.value(QStringLiteral("APFSVolumes")).toList(), QStringLiteral("MountPoint")),
              QStringList{QStringLiteral("/Volumes/Backup")});
    // Containers carry an empty partition list beside their volumes, as
    // diskutil prints them.
    for (const QString &id : {QStringLiteral("disk1"), QStringLiteral("disk4")}) {
        const QVariantMap entry = entryWith(disks, QStringLiteral("DeviceIdentifier"), id);
        ASSERT_TRUE(entry.contains(QStringLiteral("Partitions"))) << id.toStdString();
        EXPECT_EQ(entry.value(QStringLiteral("Partitions")).typeId(), QMetaType::QVariantList);
        EXPECT_TRUE(entry.value(QStringLiteral("Partitions")).toList().isEmpty());
    }

    // One disk: only that disk's entry.
    const MacWorld::Result one =
        world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist"), QStringLiteral("disk3")});
    ASSERT_EQ(one.exitCode, 0);
    expectPythonAgrees(one.out);
    const QVariantList oneDisk = parseMap(one.out).value(QStringLiteral("AllDisksAndPartitions")).toList();
    EXPECT_EQ(names(oneDisk, QStringLiteral("DeviceIdentifier")), QStringList{QStringLiteral("disk3")});
    EXPECT_EQ(names(oneDisk.value(0).toMap().value(QStringLiteral("Partitions")).toList(), QStringLiteral("Content")),
              (QStringList{QStringLiteral("EFI"), QStringLiteral("Apple_APFS")}));

    const MacWorld::Result missing =
        world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist"), QStringLiteral("disk9")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.out.isEmpty());
}

TEST(MacWorld, DiskInfoOfDevicesAndPaths)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    struct Case {
        QString argument;
        QString identifier, parent, mountPoint, bus;
        bool removableMedia, internal;
        QString physicalStore; // "" when the key must be absent
    };
    const QList<Case> cases = {
        {QStringLiteral("disk2"), QStringLiteral("disk2"), QStringLiteral("disk2"), QString(), QStringLiteral("USB"), false, false, QString()},
        {QStringLiteral("disk2s2"), QStringLiteral("disk2s2"), QStringLiteral("disk2"), QStringLiteral("/Volumes/USB Stick"),
         QStringLiteral("USB"), false, false, QString()},
        {QStringLiteral("/Volumes/USB Stick"), QStringLiteral("disk2s2"), QStringLiteral("disk2"),
         QStringLiteral("/Volumes/USB Stick"), QStringLiteral("USB"), false, false, QString()},
        // A real path into the world names the same volume.
        {world.path(QStringLiteral("/Volumes/USB Stick")), QStringLiteral("disk2s2"), QStringLiteral("disk2"),
         QStringLiteral("/Volumes/USB Stick"), QStringLiteral("USB"), false, false, QString()},
        {QStringLiteral("/dev/disk4s1"), QStringLiteral("disk4s1"), QStringLiteral("disk4"), QStringLiteral("/Volumes/Backup"),
         QStringLiteral("USB"), false, false, QStringLiteral("disk3s2")},
        {QStringLiteral("disk4"), QStringLiteral("disk4"), QStringLiteral("disk4"), QString(), QStringLiteral("USB"), false, false,
         QStringLiteral("disk3s2")},
        {QStringLiteral("disk3s2"), QStringLiteral("disk3s2"), QStringLiteral("disk3"), QString(), QStringLiteral("USB"), false,
         false, QString()},
        {QStringLiteral("/"), QStringLiteral("disk1s1"), QStringLiteral("disk1"), QStringLiteral("/"),
         QStringLiteral("Apple Fabric"), false, true, QStringLiteral("disk0s2")},
        {QStringLiteral("/Volumes/Macintosh HD"), QStringLiteral("disk1s1"), QStringLiteral("disk1"), QStringLiteral("/"),
         QStringLiteral("Apple Fabric"), false, true, QStringLiteral("disk0s2")},
        {QStringLiteral("disk1s4"), QStringLiteral("disk1s4"), QStringLiteral("disk1"), QString(), QStringLiteral("Apple Fabric"),
         false, true, QStringLiteral("disk0s2")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        const MacWorld::Result r =
            world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("info"), QStringLiteral("-plist"), c.argument});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        expectPythonAgrees(r.out);
        const QVariantMap info = parseMap(r.out);
        EXPECT_EQ(info.value(QStringLiteral("DeviceIdentifier")).toString(), c.identifier);
        EXPECT_EQ(info.value(QStringLiteral("ParentWholeDisk")).toString(), c.parent);
        EXPECT_EQ(info.value(QStringLiteral("MountPoint")).toString(), c.mountPoint);
        EXPECT_EQ(info.value(QStringLiteral("BusProtocol")).toString(), c.bus);
        EXPECT_EQ(info.value(QStringLiteral("RemovableMedia")).toBool(), c.removableMedia);
        EXPECT_EQ(info.value(QStringLiteral("Removable")).toBool(), c.removableMedia);
        EXPECT_EQ(info.value(QStringLiteral("Internal")).toBool(), c.internal);
        // Where the drive sits is told by these keys; there is no "External".
        EXPECT_EQ(info.value(QStringLiteral("RemovableMediaOrExternalDevice")).toBool(), c.removableMedia || !c.internal);
        EXPECT_FALSE(info.contains(QStringLiteral("External")));
        EXPECT_GT(info.value(QStringLiteral("TotalSize")).toLongLong(), 0);
        const QVariantList stores = info.value(QStringLiteral("APFSPhysicalStores")).toList();
        if (c.physicalStore.isEmpty())
            EXPECT_FALSE(info.contains(QStringLiteral("APFSPhysicalStores")));
        else
            EXPECT_EQ(stores.value(0).toMap().value(QStringLiteral("APFSPhysicalStore")).toString(), c.physicalStore);
    }

    // Free space follows what the volume's folder holds.
    auto freeSpace = [&] {
        return parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                  {QStringLiteral("info"), QStringLiteral("-plist"), QStringLiteral("disk2s2")}).out)
            .value(QStringLiteral("FreeSpace")).toLongLong();
    };
    const qint64 before = freeSpace();
    QFile file(world.path(QStringLiteral("/Volumes/USB Stick/data.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5000, 'x'));
    file.close();
    EXPECT_EQ(freeSpace(), before - 5000);

    for (const QString &unknown : {QStringLiteral("disk7s1"), QStringLiteral("/Volumes/Nothing"), QStringLiteral("/Applications"),
                                   QStringLiteral("nonsense")}) {
        const MacWorld::Result r =
            world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("info"), QStringLiteral("-plist"), unknown});
        EXPECT_EQ(r.exitCode, 1) << unknown.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains("Could not find disk")) << r.err.toStdString();
    }
    const MacWorld::Result verb = world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("frobnicate")});
    EXPECT_EQ(verb.exitCode, 1);
    EXPECT_FALSE(verb.err.isEmpty());
}

TEST(MacWorld, AddedDrivesOverridesAndFailures)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString disk = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"), QStringLiteral("--fixed"),
                                        QStringLiteral("--bus"), QStringLiteral("SATA"), QStringLiteral("--volume"),
                                        QStringLiteral("One:hfs:4G"), QStringLiteral("--volume"), QStringLiteral("Two:exfat"),
                                        QStringLiteral("--apfs"), QStringLiteral("Three,Four:2G")});
    ASSERT_EQ(disk, QStringLiteral("disk5"));
    const QVariantMap list = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                                {QStringLiteral("list"), QStringLiteral("-plist"), disk}).out);
    const QVariantList partitions =
        list.value(QStringLiteral("AllDisksAndPartitions")).toList().value(0).toMap().value(QStringLiteral("Partitions")).toList();
    EXPECT_EQ(names(partitions, QStringLiteral("Content")),
              (QStringList{QStringLiteral("EFI"), QStringLiteral("Apple_HFS"), QStringLiteral("Microsoft Basic Data"),
                           QStringLiteral("Apple_APFS")}));
    EXPECT_EQ(partitions.value(1).toMap().value(QStringLiteral("Size")).toLongLong(), 4'000'000'000);
    EXPECT_TRUE(QFileInfo(world.path(QStringLiteral("/Volumes/Two"))).isDir());
    const QVariantMap container = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                                     {QStringLiteral("list"), QStringLiteral("-plist"), QStringLiteral("disk6")}).out);
    EXPECT_EQ(names(container.value(QStringLiteral("AllDisksAndPartitions")).toList().value(0).toMap()
                        .value(QStringLiteral("APFSVolumes")).toList(), QStringLiteral("VolumeName")),
              (QStringList{QStringLiteral("Three"), QStringLiteral("Four")}));

    // A key can be added or hidden to reach every branch of a reader.
    ASSERT_EQ(world.macsim({QStringLiteral("override"), disk, QStringLiteral("External"), QStringLiteral("bool"),
                            QStringLiteral("true")}).exitCode, 0);
    ASSERT_EQ(world.macsim({QStringLiteral("override"), disk, QStringLiteral("RemovableMedia"), QStringLiteral("hide")}).exitCode, 0);
    const QVariantMap info = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                                {QStringLiteral("info"), QStringLiteral("-plist"), disk}).out);
    EXPECT_TRUE(info.value(QStringLiteral("External")).toBool());
    EXPECT_FALSE(info.contains(QStringLiteral("RemovableMedia")));
    EXPECT_EQ(info.value(QStringLiteral("BusProtocol")), QStringLiteral("SATA"));

    // Removing the drive takes its container and folders along.
    ASSERT_EQ(world.macsim({QStringLiteral("remove-disk"), disk}).exitCode, 0);
    const QVariantList left = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                                 {QStringLiteral("list"), QStringLiteral("-plist")}).out)
                                  .value(QStringLiteral("AllDisksAndPartitions")).toList();
    EXPECT_EQ(left.size(), 5);
    EXPECT_FALSE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Three"))));

    // An injected failure hits only the runs it names, and only the application's.
    ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--message"), QStringLiteral("list is broken"),
                            QStringLiteral("diskutil"), QStringLiteral("list")}).exitCode, 0);
    const MacWorld::Result failed = world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist")});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(failed.out.isEmpty());
    EXPECT_EQ(failed.err, QByteArray("list is broken\n"));
    EXPECT_EQ(world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("info"), QStringLiteral("-plist"), QStringLiteral("disk2")}).exitCode, 0);
    EXPECT_EQ(world.macsim({QStringLiteral("diskutil"), QStringLiteral("list"), QStringLiteral("-plist")}).exitCode, 0);
    ASSERT_EQ(world.macsim({QStringLiteral("clear-failures")}).exitCode, 0);
    EXPECT_EQ(world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist")}).exitCode, 0);

    // Every run of a stand-in is on record, with its arguments.
    const QList<QStringList> calls = world.calls();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.first(), (QStringList{QStringLiteral("diskutil"), QStringLiteral("list"), QStringLiteral("-plist"), disk}));
    EXPECT_EQ(calls.last(), (QStringList{QStringLiteral("diskutil"), QStringLiteral("list"), QStringLiteral("-plist")}));
    world.clearCalls();
    EXPECT_TRUE(world.calls().isEmpty());

    const MacWorld::Result unknown = world.macsim({QStringLiteral("frobnicate")});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains("unknown verb"));
}

TEST(MacWorld, AddedDrivesSayWhereTheySitAsDiskutilDoes)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    struct Case {
        QStringList options;
        QString bus;
        bool removableMedia, internal;
    };
    const QList<Case> cases = {
        // USB drives report fixed media; only their location says external.
        {{}, QStringLiteral("USB"), false, false},
        // A card in a reader is media the drive can lose.
        {{QStringLiteral("--removable"), QStringLiteral("--bus"), QStringLiteral("SD")}, QStringLiteral("SD"), true, false},
        // An NVMe SSD in an enclosure names the bus inside it.
        {{QStringLiteral("--bus"), QStringLiteral("PCI-Express")}, QStringLiteral("PCI-Express"), false, false},
        {{QStringLiteral("--internal")}, QStringLiteral("PCI-Express"), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        const QString disk = world.addDisk(c.options + QStringList{QStringLiteral("--apfs"), QStringLiteral("Vol")});
        ASSERT_FALSE(disk.isEmpty());
        // The partition and the APFS volume on it say the same as the disk.
        const QVariantMap list = parseMap(
            world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist")}).out);
        QString volume;
        for (const QVariant &entry : list.value(QStringLiteral("AllDisksAndPartitions")).toList()) {
            const QVariantMap e = entry.toMap();
            const QString store = e.value(QStringLiteral("APFSPhysicalStores")).toList().value(0).toMap()
                                      .value(QStringLiteral("DeviceIdentifier")).toString();
            if (store == disk + QStringLiteral("s2"))
                volume = e.value(QStringLiteral("APFSVolumes")).toList().value(0).toMap()
                             .value(QStringLiteral("DeviceIdentifier")).toString();
        }
        ASSERT_FALSE(volume.isEmpty());
        for (const QString &device : {disk, disk + QStringLiteral("s2"), volume}) {
            SCOPED_TRACE(device.toStdString());
            const QVariantMap info = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                                        {QStringLiteral("info"), QStringLiteral("-plist"), device}).out);
            EXPECT_EQ(info.value(QStringLiteral("BusProtocol")).toString(), c.bus);
            EXPECT_EQ(info.value(QStringLiteral("RemovableMedia")).toBool(), c.removableMedia);
            EXPECT_EQ(info.value(QStringLiteral("Removable")).toBool(), c.removableMedia);
            EXPECT_EQ(info.value(QStringLiteral("Internal")).toBool(), c.internal);
            EXPECT_EQ(info.value(QStringLiteral("RemovableMediaOrExternalDevice")).toBool(), !c.internal);
            EXPECT_FALSE(info.contains(QStringLiteral("External")));
        }
    }
}

TEST(MacWorld, AttachThenDetachLeavesNothingBehind)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const MacWorld::Result attached = attachForReading(world, world.path(kSharedSupport));
    ASSERT_EQ(attached.exitCode, 0) << attached.err.toStdString();
    expectPythonAgrees(attached.out);
    const QVariantMap output = parseMap(attached.out);
    const QVariantList entities = output.value(QStringLiteral("system-entities")).toList();
    ASSERT_EQ(entities.size(), 2);
    // The whole disk comes first and has no mount point.
    EXPECT_FALSE(entities[0].toMap().contains(QStringLiteral("mount-point")));
    EXPECT_EQ(entities[0].toMap().value(QStringLiteral("dev-entry")), QStringLiteral("/dev/disk5"));
    const QString mountPoint = mountPointOf(output);
    EXPECT_TRUE(mountPoint.startsWith(SystemPaths::unmap(SystemPaths::temporaryDirectory()) + QStringLiteral("/dmg.")))
        << mountPoint.toStdString();
    const QString folder = SystemPaths::map(mountPoint);
    const QString xml = folder + QStringLiteral("/com_apple_MobileAsset_MacSoftwareUpdate/com_apple_MobileAsset_MacSoftwareUpdate.xml");
    QFile xmlFile(xml);
    ASSERT_TRUE(xmlFile.open(QIODevice::ReadOnly));
    const QByteArray assets = xmlFile.readAll();
    EXPECT_TRUE(assets.contains("<key>Build</key>"));
    EXPECT_TRUE(assets.contains("<key>OSVersion</key>"));

    // Listed by hdiutil info, where the Shared Support detaching looks.
    const MacWorld::Result info = world.run(QStringLiteral("/usr/bin/hdiutil"), {QStringLiteral("info"), QStringLiteral("-plist")});
    ASSERT_EQ(info.exitCode, 0);
    expectPythonAgrees(info.out);
    const QVariantList images = parseMap(info.out).value(QStringLiteral("images")).toList();
    ASSERT_EQ(images.size(), 1);
    EXPECT_EQ(images[0].toMap().value(QStringLiteral("image-path")), kSharedSupport);
    EXPECT_EQ(images[0].toMap().value(QStringLiteral("system-entities")), entities);
    // diskutil sees the attached image as a disk too.
    const QVariantMap volume = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"),
                                                  {QStringLiteral("info"), QStringLiteral("-plist"), mountPoint}).out);
    EXPECT_EQ(volume.value(QStringLiteral("DeviceIdentifier")), QStringLiteral("disk5s1"));
    EXPECT_EQ(volume.value(QStringLiteral("VolumeName")), QStringLiteral("Shared Support"));

    const MacWorld::Result detached = world.run(QStringLiteral("/usr/bin/hdiutil"),
                                                {QStringLiteral("detach"), mountPoint, QStringLiteral("-force")});
    EXPECT_EQ(detached.exitCode, 0) << detached.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(world.attachedImages().isEmpty());
    EXPECT_TRUE(QDir(SystemPaths::temporaryDirectory()).isEmpty());
    const QVariantList disks = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist")}).out)
                                   .value(QStringLiteral("AllDisksAndPartitions")).toList();
    EXPECT_FALSE(names(disks, QStringLiteral("DeviceIdentifier")).contains(QStringLiteral("disk5")));
    // The read-only image is unchanged.
    EXPECT_EQ(QFileInfo(world.path(kSharedSupport)).size(), 1'400'000'000);

    // A second detach finds nothing; images that are missing or not images do not attach.
    const MacWorld::Result again = world.run(QStringLiteral("/usr/bin/hdiutil"), {QStringLiteral("detach"), mountPoint, QStringLiteral("-force")});
    EXPECT_NE(again.exitCode, 0);
    QFile bogus(world.path(QStringLiteral("/Users/bogus.dmg")));
    ASSERT_TRUE(bogus.open(QIODevice::WriteOnly));
    bogus.write("this is no disk image");
    bogus.close();
    struct Refused {
        QString image, reason;
    };
    for (const Refused &r : {Refused{QStringLiteral("/Users/bogus.dmg"), QStringLiteral("image not recognized")},
                             Refused{QStringLiteral("/Users/missing.dmg"), QStringLiteral("No such file or directory")}}) {
        const MacWorld::Result refused = attachForReading(world, r.image);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(refused.out.isEmpty());
        EXPECT_EQ(QString::fromUtf8(refused.err).trimmed(), QStringLiteral("hdiutil: attach failed - ") + r.reason);
    }
    EXPECT_TRUE(world.attachedImages().isEmpty());
    EXPECT_TRUE(QDir(SystemPaths::temporaryDirectory()).isEmpty());
}

TEST(MacWorld, WhatAnImageHoldsSurvivesDetachAndCopies)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    QTemporaryDir source;
    ASSERT_TRUE(QDir().mkpath(source.filePath(QStringLiteral("folder/inner"))));
    QFile seed(source.filePath(QStringLiteral("folder/inner/seed.txt")));
    ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
    seed.write("seed");
    seed.close();
    ASSERT_TRUE(QFile::link(QStringLiteral("inner/seed.txt"), source.filePath(QStringLiteral("folder/link"))));
    const QString image = world.path(QStringLiteral("/Users/work.dmg"));
    ASSERT_EQ(world.macsim({QStringLiteral("make-image"), image, QStringLiteral("--volume"), QStringLiteral("Work"),
                            QStringLiteral("--format"), QStringLiteral("UDRW"), QStringLiteral("--size"), QStringLiteral("50M"),
                            QStringLiteral("--srcfolder"), source.path()}).exitCode, 0);
    EXPECT_EQ(QFileInfo(image).size(), 50'000'000);

    // Writable: attached under Volumes/ by its name, changed, detached.
    const MacWorld::Result first = world.run(QStringLiteral("/usr/bin/hdiutil"),
                                             {QStringLiteral("attach"), QStringLiteral("-plist"), QStringLiteral("/Users/work.dmg")});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const QString mountPoint = mountPointOf(parseMap(first.out));
    EXPECT_EQ(mountPoint, QStringLiteral("/Volumes/Work"));
    QFile added(world.path(mountPoint + QStringLiteral("/added.txt")));
    ASSERT_TRUE(added.open(QIODevice::WriteOnly));
    added.write("written while attached");
    added.close();
    ASSERT_EQ(world.run(QStringLiteral("/usr/bin/hdiutil"), {QStringLiteral("detach"), QStringLiteral("/dev/disk5")}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(world.path(mountPoint)));
    EXPECT_EQ(QFileInfo(image).size(), 50'000'000);

    // A copy of the file holds the same, attached read-only elsewhere.
    ASSERT_TRUE(QFile::copy(image, world.path(QStringLiteral("/Users/copy.dmg"))));
    const MacWorld::Result second = attachForReading(world, QStringLiteral("/Users/copy.dmg"));
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    const QString copyFolder = SystemPaths::map(mountPointOf(parseMap(second.out)));
    QFile readBack(copyFolder + QStringLiteral("/added.txt"));
    ASSERT_TRUE(readBack.open(QIODevice::ReadOnly));
    EXPECT_EQ(readBack.readAll(), QByteArray("written while attached"));
    QFile seedBack(copyFolder + QStringLiteral("/folder/link"));
    ASSERT_TRUE(seedBack.open(QIODevice::ReadOnly));
    EXPECT_EQ(seedBack.readAll(), QByteArray("seed"));
    EXPECT_TRUE(QFileInfo(copyFolder + QStringLiteral("/folder/link")).isSymLink());
    ASSERT_EQ(world.run(QStringLiteral("/usr/bin/hdiutil"),
                        {QStringLiteral("detach"), mountPointOf(parseMap(second.out)), QStringLiteral("-force")}).exitCode, 0);
    EXPECT_TRUE(world.attachedImages().isEmpty());
}

TEST(MacWorld, SudoChecksThePasswordAndRunsTheCommand)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString marker = world.path(QStringLiteral("/private/tmp/ran"));

    // The right password: the command runs and reads what follows it.
    const MacWorld::Result right = world.run(QStringLiteral("/usr/bin/sudo"),
                                             {QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("-p"), QStringLiteral("Secret:"),
                                              QStringLiteral("/bin/cat")},
                                             QByteArray(MacWorld::kPassword) + "\nthe rest\n");
    EXPECT_EQ(right.exitCode, 0) << right.err.toStdString();
    EXPECT_EQ(right.out, QByteArray("the rest\n"));
    EXPECT_TRUE(right.err.startsWith("Secret:"));
    // Nothing after the password: the command sees the end of its input.
    const MacWorld::Result nothingMore =
        world.run(QStringLiteral("/usr/bin/sudo"), {QStringLiteral("-S"), QStringLiteral("/bin/cat")}, QByteArray(MacWorld::kPassword) + "\n");
    EXPECT_EQ(nothingMore.exitCode, 0);
    EXPECT_TRUE(nothingMore.out.isEmpty());
    // A macOS path names the simulated Mac's tool.
    const MacWorld::Result tool = world.run(QStringLiteral("/usr/bin/sudo"),
                                            {QStringLiteral("-S"), QStringLiteral("/usr/sbin/diskutil"), QStringLiteral("info"),
                                             QStringLiteral("-plist"), QStringLiteral("disk2")},
                                            QByteArray(MacWorld::kPassword) + "\n");
    EXPECT_EQ(tool.exitCode, 0) << tool.err.toStdString();
    EXPECT_EQ(parseMap(tool.out).value(QStringLiteral("DeviceIdentifier")), QStringLiteral("disk2"));

    // Wrong passwords: sudo's own complaints, and nothing runs.
    struct Wrong {
        QByteArray input;
        QByteArray expected;
    };
    const QList<Wrong> wrong = {
        {"wrong\n", "Sorry, try again.\nsudo: 1 incorrect password attempt\n"},
        {"wrong", "Sorry, try again.\nsudo: 1 incorrect password attempt\n"},
        {"a\nb\nc\nfernolith\n", "Sorry, try again.\nSorry, try again.\nsudo: 3 incorrect password attempts\n"},
        {"", "sudo: no password was provided\n"},
    };
    for (const Wrong &w : wrong) {
        const MacWorld::Result r = world.run(
            QStringLiteral("/usr/bin/sudo"),
            {QStringLiteral("-S"), QStringLiteral("-k"), QStringLiteral("-p"), QString(), QStringLiteral("/usr/bin/touch"), marker}, w.input);
        EXPECT_EQ(r.exitCode, 1) << w.input.toStdString();
        EXPECT_EQ(r.err, w.expected) << w.input.toStdString();
        EXPECT_FALSE(QFileInfo::exists(marker));
    }
    // A second try on the next line is accepted, as sudo does.
    const MacWorld::Result retry = world.run(QStringLiteral("/usr/bin/sudo"),
                                             {QStringLiteral("-S"), QStringLiteral("-p"), QString(), QStringLiteral("/usr/bin/touch"), marker},
                                             QByteArray("wrong\n") + MacWorld::kPassword + "\n");
    EXPECT_EQ(retry.exitCode, 0);
    EXPECT_EQ(retry.err, QByteArray("Sorry, try again.\n"));
    EXPECT_TRUE(QFileInfo::exists(marker));

    // The password can be changed; it never appears on a command line.
    ASSERT_EQ(world.macsim({QStringLiteral("set-password")}, "n3w pass\n").exitCode, 0);
    EXPECT_EQ(world.run(QStringLiteral("/usr/bin/sudo"), {QStringLiteral("-S"), QStringLiteral("/bin/true")}, "n3w pass\n").exitCode, 0);
    EXPECT_EQ(world.run(QStringLiteral("/usr/bin/sudo"), {QStringLiteral("-S"), QStringLiteral("/bin/true")},
                        QByteArray(MacWorld::kPassword) + "\n").exitCode, 1);

    // Without -S and without a terminal there is no way to ask.
    const MacWorld::Result noTerminal = MacWorld::runProgram(QStringLiteral("setsid"),
                                                             {world.path(QStringLiteral("/usr/bin/sudo")), QStringLiteral("/bin/true")});
    EXPECT_EQ(noTerminal.exitCode, 1);
    EXPECT_TRUE(noTerminal.err.contains("a terminal is required")) << noTerminal.err.toStdString();
    // Not run: a missing command; options sudo does not know.
    EXPECT_EQ(world.run(QStringLiteral("/usr/bin/sudo"), {QStringLiteral("-S"), QStringLiteral("no-such-command")},
                        "n3w pass\n").exitCode, 1);
    EXPECT_EQ(world.run(QStringLiteral("/usr/bin/sudo"), {QStringLiteral("-Z"), QStringLiteral("/bin/true")}).exitCode, 1);
}

TEST(MacWorld, SudoWithACachedCredential)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    ASSERT_EQ(world.macsim({QStringLiteral("sudo-credential"), QStringLiteral("3600")}).exitCode, 0);
    const QByteArray input = QByteArray(MacWorld::kPassword) + "\nthe rest\n";
    const QString sudo = QStringLiteral("/usr/bin/sudo");

    struct Case {
        const char *name;
        QStringList options;
        int exitCode;
        QByteArray out; // what the command read
    };
    const Case cases[] = {
        // The credential is used: no password is read, the command gets it all.
        {"-S", {QStringLiteral("-S")}, 0, input},
        {"-n", {QStringLiteral("-n")}, 0, input},
        // -k ignores it: sudo reads the password line itself.
        {"-S -k", {QStringLiteral("-S"), QStringLiteral("-k")}, 0, "the rest\n"},
        {"-k -n", {QStringLiteral("-k"), QStringLiteral("-n")}, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = world.run(sudo, c.options + QStringList{QStringLiteral("-p"), QString(), QStringLiteral("/bin/cat")}, input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_EQ(r.out, c.out);
    }
    // What a recorded tool was given and left unread is kept.
    ASSERT_EQ(world.run(sudo, {QStringLiteral("-S"), QStringLiteral("/usr/sbin/diskutil"), QStringLiteral("list")}, input).exitCode, 0);
    EXPECT_EQ(world.unreadInputs(), (QList<QStringList>{{QStringLiteral("diskutil"), QString::fromLatin1(input)}}));

    // "sudo -k" alone forgets it; an expired one was never there.
    EXPECT_EQ(world.run(sudo, {QStringLiteral("-k")}).exitCode, 0);
    EXPECT_EQ(world.run(sudo, {QStringLiteral("-n"), QStringLiteral("/bin/true")}).exitCode, 1);
    ASSERT_EQ(world.macsim({QStringLiteral("sudo-credential"), QStringLiteral("0")}).exitCode, 0);
    EXPECT_EQ(world.run(sudo, {QStringLiteral("-n"), QStringLiteral("/bin/true")}).exitCode, 1);
    EXPECT_NE(world.macsim({QStringLiteral("sudo-credential"), QStringLiteral("soon")}).exitCode, 0);
}

TEST(MacWorld, ConcurrentChangesLoseNothing)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    constexpr int kCount = 8;
    QList<QProcess *> processes;
    auto start = [&](const QString &program, const QStringList &arguments) {
        auto *p = new QProcess;
        p->setProcessEnvironment(SystemPaths::processEnvironment());
        p->setStandardInputFile(QProcess::nullDevice());
        p->start(program, arguments);
        processes.append(p);
    };
    for (int i = 0; i < kCount; ++i) {
        start(MacWorld::macsimProgram(), {QStringLiteral("--root"), world.root(), QStringLiteral("add-disk"), QStringLiteral("--volume"),
                                          QStringLiteral("Stick %1").arg(i)});
        start(SystemPaths::toolPath(QStringLiteral("/usr/bin/hdiutil")),
              {QStringLiteral("attach"), QStringLiteral("-plist"), QStringLiteral("-nobrowse"), QStringLiteral("-noverify"),
               QStringLiteral("-readonly"), QStringLiteral("-mountrandom"), SystemPaths::temporaryDirectory(), kSharedSupport});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QProcess *p : processes)
            if (p->state() != QProcess::NotRunning)
                return false;
        return true;
    }, 60000));
    QStringList mountPoints;
    for (QProcess *p : processes) {
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        const QString mountPoint = mountPointOf(Plist::parse(p->readAllStandardOutput()).value_or(QVariant()).toMap());
        if (!mountPoint.isEmpty())
            mountPoints.append(mountPoint);
        delete p;
    }
    processes.clear();
    EXPECT_EQ(mountPoints.size(), kCount);
    EXPECT_EQ(QSet<QString>(mountPoints.begin(), mountPoints.end()).size(), kCount);
    EXPECT_EQ(world.attachedImages().size(), kCount);
    const QVariantList disks = parseMap(world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("list"), QStringLiteral("-plist")}).out)
                                   .value(QStringLiteral("AllDisksAndPartitions")).toList();
    const QStringList ids = names(disks, QStringLiteral("DeviceIdentifier"));
    EXPECT_EQ(ids.size(), 5 + 2 * kCount);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
    for (int i = 0; i < kCount; ++i)
        EXPECT_TRUE(QFileInfo(world.path(QStringLiteral("/Volumes/Stick %1").arg(i))).isDir()) << i;

    // And all detached at once.
    for (const QString &m : mountPoints)
        start(SystemPaths::toolPath(QStringLiteral("/usr/bin/hdiutil")), {QStringLiteral("detach"), m, QStringLiteral("-force")});
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QProcess *p : processes)
            if (p->state() != QProcess::NotRunning)
                return false;
        return true;
    }, 60000));
    for (QProcess *p : processes) {
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        delete p;
    }
    processes.clear();
    EXPECT_TRUE(world.attachedImages().isEmpty());
    EXPECT_TRUE(QDir(SystemPaths::temporaryDirectory()).isEmpty());
}

TEST(MacWorld, QemuImgRunsThisMachinesQemuImgOnTheMacsPaths)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QStringList places = {QStringLiteral("/opt/homebrew/bin/qemu-img"), QStringLiteral("/usr/local/bin/qemu-img"),
                                QStringLiteral("/opt/local/bin/qemu-img")};
    const auto present = [&] {
        QStringList found;
        for (const QString &p : places)
            if (QFileInfo(world.path(p)).isExecutable())
                found.append(p);
        return found;
    };
    // This machine has qemu-img (a dependency of the project): init puts it
    // where Homebrew would.
    EXPECT_EQ(present(), QStringList{places[0]});

    // A macOS path in its arguments is the simulated Mac's file.
    ASSERT_TRUE(QDir().mkpath(world.path(QStringLiteral("/Users/Shared"))));
    QFile raw(world.path(QStringLiteral("/Users/Shared/disk.raw")));
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    ASSERT_TRUE(raw.resize(3 * 1048576));
    raw.close();
    world.clearCalls();
    const auto info = world.run(places[0], {QStringLiteral("info"), QStringLiteral("--output=json"),
                                            QStringLiteral("/Users/Shared/disk.raw")});
    ASSERT_EQ(info.exitCode, 0) << info.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(info.out)[QStringLiteral("virtual-size")].toInteger(), 3 * 1048576);
    EXPECT_EQ(world.calls(), (QList<QStringList>{{"qemu-img", "info", "--output=json", "/Users/Shared/disk.raw"}}));
    // Its own failures and exit status come through unchanged.
    const auto missing = world.run(places[0], {QStringLiteral("info"), QStringLiteral("/Users/Shared/none.raw")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("Could not open")) << missing.err.toStdString();

    // Moved between the places.
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("install"), QStringLiteral("/opt/local/bin")}).exitCode, 0);
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("install"), places[1]}).exitCode, 0);
    EXPECT_EQ(present(), places);
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("remove"), QStringLiteral("/opt/homebrew/bin")}).exitCode, 0);
    EXPECT_EQ(present(), places.mid(1));
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("remove")}).exitCode, 0);
    EXPECT_TRUE(present().isEmpty());
    ASSERT_EQ(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("install")}).exitCode, 0);
    EXPECT_EQ(present(), QStringList{places[0]});
    // Only those three places.
    EXPECT_NE(world.macsim({QStringLiteral("qemu-img"), QStringLiteral("install"), QStringLiteral("/usr/bin")}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(world.path(QStringLiteral("/usr/bin/qemu-img"))));
}

namespace {

// Bytes a file takes on disk.
qint64 allocatedBytes(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_blocks) * 512 : -1;
}

MacWorld::Result hdiutil(const MacWorld &world, const QStringList &arguments)
{
    return world.run(QStringLiteral("/usr/bin/hdiutil"), arguments);
}

} // namespace

TEST(MacWorld, HdiutilCreateAndConvertInTheirRealShapes)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    qputenv("MACSIM_STEP_MS", "0");
    const QString folder = QStringLiteral("/Users/Shared/Out");
    ASSERT_TRUE(QDir().mkpath(world.path(folder)));
    const QString blank = folder + QStringLiteral("/Blank.dmg");
    const QStringList create{QStringLiteral("create"), QStringLiteral("-o"), blank, QStringLiteral("-size"),
                             QStringLiteral("300m"), QStringLiteral("-layout"), QStringLiteral("GPTSPUD"),
                             QStringLiteral("-fs"), QStringLiteral("JHFS+"), QStringLiteral("-volname"),
                             QStringLiteral("It's new")};
    const MacWorld::Result made = hdiutil(world, create);
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    // hdiutil's "m" is a mebibyte; the file is sparse.
    EXPECT_EQ(QFileInfo(world.path(blank)).size(), 300LL * 1048576);
    EXPECT_LT(allocatedBytes(world.path(blank)), 1048576);
    const MacWorld::Result again = hdiutil(world, create);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(QString::fromUtf8(again.err), QStringLiteral("hdiutil: create failed - File exists\n"));

    // Attached writable: the volume bears the name; convert refuses it.
    const MacWorld::Result attached = hdiutil(world, {QStringLiteral("attach"), blank, QStringLiteral("-nobrowse"),
                                                      QStringLiteral("-mountpoint"), QStringLiteral("/Volumes/It's new")});
    ASSERT_EQ(attached.exitCode, 0) << attached.err.constData();
    QFile note(world.path(QStringLiteral("/Volumes/It's new/note.txt")));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("kept");
    note.close();
    const MacWorld::Result busy = hdiutil(world, {QStringLiteral("convert"), blank, QStringLiteral("-format"),
                                                  QStringLiteral("UDZO"), QStringLiteral("-o"), folder + QStringLiteral("/Busy")});
    EXPECT_EQ(QString::fromUtf8(busy.err), QStringLiteral("hdiutil: convert failed - Resource temporarily unavailable\n"));
    // A rename moves the mount point and keeps the device; detach writes
    // back the files and the new name.
    ASSERT_EQ(world.run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("rename"), QStringLiteral("/dev/disk5s1"),
                                                               QStringLiteral("Renamed")}).exitCode, 0);
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Renamed/note.txt"))));
    ASSERT_EQ(hdiutil(world, {QStringLiteral("detach"), QStringLiteral("/dev/disk5s1"), QStringLiteral("-force")}).exitCode, 0);

    struct Case {
        QString format;
        QString target;   // as given to -o
        QString produced; // the file written
        bool fullSize;
    };
    const QList<Case> cases{
        {QStringLiteral("UDTO"), QStringLiteral("Raw"), QStringLiteral("Raw.cdr"), true},
        {QStringLiteral("UDTO"), QStringLiteral("Named.cdr"), QStringLiteral("Named.cdr"), true},
        {QStringLiteral("UDZO"), QStringLiteral("Small"), QStringLiteral("Small.dmg"), false},
        {QStringLiteral("UDRW"), QStringLiteral("Copy.dmg"), QStringLiteral("Copy.dmg"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.format + QLatin1Char(' ') + c.target).toStdString());
        const QStringList convert{QStringLiteral("convert"), blank, QStringLiteral("-format"), c.format,
                                  QStringLiteral("-puppetstrings"), QStringLiteral("-o"), folder + QLatin1Char('/') + c.target};
        const MacWorld::Result r = hdiutil(world, convert);
        ASSERT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_TRUE(r.out.startsWith("PERCENT:-1.000000\n") && r.out.contains("PERCENT:100.000000\n")) << r.out.constData();
        const QString produced = world.path(folder + QLatin1Char('/') + c.produced);
        ASSERT_TRUE(QFileInfo::exists(produced));
        EXPECT_EQ(QFileInfo(produced).size() == 300LL * 1048576, c.fullSize);
        EXPECT_LT(allocatedBytes(produced), 1048576);
        const MacWorld::Result opened = attachForReading(world, folder + QLatin1Char('/') + c.produced);
        ASSERT_EQ(opened.exitCode, 0) << opened.err.constData();
        const QString mount = mountPointOf(parseMap(opened.out));
        QFile back(world.path(mount + QStringLiteral("/note.txt")));
        EXPECT_TRUE(back.open(QIODevice::ReadOnly) && back.readAll() == "kept");
        ASSERT_EQ(hdiutil(world, {QStringLiteral("detach"), mount}).exitCode, 0);
        const MacWorld::Result exists = hdiutil(world, convert);
        EXPECT_EQ(QString::fromUtf8(exists.err), QStringLiteral("hdiutil: convert failed - File exists\n"));
    }
    // The new name went into the image.
    const MacWorld::Result named = hdiutil(world, {QStringLiteral("attach"), QStringLiteral("-readonly"),
                                                   QStringLiteral("-nobrowse"), folder + QStringLiteral("/Raw.cdr")});
    EXPECT_TRUE(named.out.contains("/Volumes/Renamed")) << named.out.constData();
}

TEST(MacWorld, ImagesOfLargeSparseFilesStaySparse)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    qputenv("MACSIM_STEP_MS", "0");
    // The sample's SharedSupport.dmg is a large file of holes; a copy of
    // the whole installer into an image and out again keeps them.
    const QString shared = world.path(kSharedSupport);
    ASSERT_GT(QFileInfo(shared).size(), 1'000'000'000);
    const QString image = world.path(QStringLiteral("/Users/Shared/app.dmg"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(image).path()));
    const MacWorld::Result made = world.macsim({QStringLiteral("make-image"), image, QStringLiteral("--volume"),
                                                QStringLiteral("App"), QStringLiteral("--format"), QStringLiteral("UDRW"),
                                                QStringLiteral("--srcfolder"), world.path(kSonoma + QStringLiteral("/Contents/SharedSupport"))});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    EXPECT_GT(QFileInfo(image).size(), 1'000'000'000);
    EXPECT_LT(allocatedBytes(image), 64LL * 1048576);
    const MacWorld::Result opened = attachForReading(world, QStringLiteral("/Users/Shared/app.dmg"));
    ASSERT_EQ(opened.exitCode, 0) << opened.err.constData();
    const QString mount = mountPointOf(parseMap(opened.out));
    const QString inside = world.path(mount + QStringLiteral("/SharedSupport.dmg"));
    EXPECT_EQ(QFileInfo(inside).size(), QFileInfo(shared).size());
    EXPECT_LT(allocatedBytes(inside), 64LL * 1048576);
    // Still the same image: its own header and contents come back.
    const MacWorld::Result nested = attachForReading(world, mount + QStringLiteral("/SharedSupport.dmg"));
    EXPECT_EQ(nested.exitCode, 0) << nested.err.constData();
}

TEST(MacWorld, AsrImagescanReadsTheImageAndFailuresCanNameAnArgument)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    qputenv("MACSIM_STEP_MS", "0");
    const QString folder = QStringLiteral("/Users/Shared/Scan");
    ASSERT_TRUE(QDir().mkpath(world.path(folder)));
    const QString image = folder + QStringLiteral("/It's scanned.dmg");
    ASSERT_EQ(world.macsim({QStringLiteral("make-image"), world.path(image), QStringLiteral("--volume"),
                            QStringLiteral("Scanned"), QStringLiteral("--size"), QStringLiteral("3m")}).exitCode, 0);
    const QString notes = folder + QStringLiteral("/notes.dmg");
    QFile text(world.path(notes));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an image");
    text.close();

    struct Case {
        QString source;
        int exitCode;
        QString out;
        QString err;
    };
    const QList<Case> cases{
        {image, 0,
         QStringLiteral("\tBlock checksum: ....10....20....30....40....50....60....70....80....90....100\n"
                        "asr: Successfully scanned image \"%1\"\n").arg(image),
         QString()},
        {notes, 1, QString(), QStringLiteral("asr: Couldn't scan the image \"%1\": image not recognized\n").arg(notes)},
        {folder + QStringLiteral("/gone.dmg"), 1, QString(),
         QStringLiteral("asr: Couldn't scan the image \"%1/gone.dmg\": No such file or directory\n").arg(folder)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        const MacWorld::Result r =
            world.run(QStringLiteral("/usr/sbin/asr"), {QStringLiteral("imagescan"), QStringLiteral("--source"), c.source});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(QString::fromUtf8(r.out), c.out);
        EXPECT_EQ(QString::fromUtf8(r.err), c.err);
    }
    // The scan changes nothing: the image still opens.
    EXPECT_EQ(world.macsim({QStringLiteral("extract-image"), world.path(image), world.path(folder)}).exitCode, 0);

    // A failure that names a text inside the arguments: only the runs with
    // an argument containing it fail, wherever the argument stands.
    ASSERT_EQ(world.macsim({QStringLiteral("fail"), QStringLiteral("--message"), QStringLiteral("busy target"),
                            QStringLiteral("--containing"), QStringLiteral("/Volumes/Beta"), QStringLiteral("asr"),
                            QStringLiteral("imagescan")}).exitCode, 0);
    const MacWorld::Result failed = world.run(QStringLiteral("/usr/sbin/asr"), {QStringLiteral("imagescan"), QStringLiteral("--source"),
                                                                                QStringLiteral("/Volumes/Beta/x.dmg")});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, QByteArray("busy target\n"));
    const MacWorld::Result other = world.run(QStringLiteral("/usr/sbin/asr"), {QStringLiteral("imagescan"), QStringLiteral("--source"), image});
    EXPECT_EQ(other.exitCode, 0) << other.err.constData();
    // The failure is kept with the rest of the state.
    EXPECT_TRUE(QString::fromUtf8(world.macsim({QStringLiteral("state")}).out).contains(QStringLiteral("/Volumes/Beta")));
}
