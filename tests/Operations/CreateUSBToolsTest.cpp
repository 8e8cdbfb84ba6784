// The simulated Mac's writing tools as Create Bootable USB runs them:
// createinstallmedia, asr, mdutil, diskutil eraseDisk and rename, and
// hdiutil verify. Real processes on a fresh simulated Mac.
#include "support/MacWorld.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

class CreateUSBToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed world build stops here, so no test body runs against a half-made Mac.
        ASSERT_TRUE(world.isValid());
        // Set in the test process's own environment each time, before the test's first tool is
        // started.
        qputenv("MACSIM_STEP_MS", "0");
    }

    // Runs a tool of the simulated Mac through its sudo with a password.
    MacWorld::Result sudo(const QStringList &command, const QByteArray &password = MacWorld::kPassword) const
    {
        // With -S, sudo reads the password from standard input, so the password plus a newline is
        // passed as the process's input; a wrong password makes sudo refuse before the tool runs.
        return world.run(QStringLiteral("/usr/bin/sudo"), QStringList{QStringLiteral("-S")} + command, password + '\n');
    }
    // Gives the host path of an installer's createinstallmedia, for example "Install macOS Sonoma"
    // becomes world.path of "/Applications/Install macOS
    // Sonoma.app/Contents/Resources/createinstallmedia"; it is passed as the command to sudo or
    // runProgram.
    QString tool(const QString &installer) const
    {
        return world.path(QStringLiteral("/Applications/") + installer + QStringLiteral(".app/Contents/Resources/createinstallmedia"));
    }
    // Returns the standard output of the simulated diskutil list, which the tests search for
    // partition rows such as "Apple_HFS Untitled".
    QString listed() const { return QString::fromUtf8(world.macsim({QStringLiteral("diskutil"), QStringLiteral("list")}).out); }

    MacWorld world;
};

} // namespace

// Both refusals must leave the target volume mounted, so nothing is erased before the privilege
// check.
TEST_F(CreateUSBToolsTest, CreateinstallmediaNeedsTheAdministrator)
{
    const QString sonoma = tool(QStringLiteral("Install macOS Sonoma"));
    // Runs the tool directly, without sudo, so it meets the root check as an ordinary user.
    const auto plain = MacWorld::runProgram(sonoma, {QStringLiteral("--volume"), QStringLiteral("/Volumes/USB Stick"),
                                                     QStringLiteral("--nointeraction")});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(plain.err, QByteArray("This tool needs to be run by root.\n"));
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/USB Stick"))));

    const auto wrong = sudo({sonoma, QStringLiteral("--volume"), QStringLiteral("/Volumes/USB Stick"),
                             QStringLiteral("--nointeraction")},
                            "wrong");
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.contains("Sorry, try again."));
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/USB Stick"))));
}

TEST_F(CreateUSBToolsTest, CreateinstallmediaWritesAndRenamesTheVolume)
{
    const auto run = sudo({tool(QStringLiteral("Install macOS Sonoma")), QStringLiteral("--volume"),
                           QStringLiteral("/Volumes/USB Stick"), QStringLiteral("--nointeraction")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString out = QString::fromUtf8(run.out);
    // The lines the progress parser reads, in the newest tool's order.
    const QStringList order = {QStringLiteral("Ready to start."), QStringLiteral("Erasing disk: 0%... 10%..."),
                               QStringLiteral("Copying essential files..."), QStringLiteral("Copying the macOS RecoveryOS..."),
                               QStringLiteral("Making disk bootable..."), QStringLiteral("Copying to disk: 0%..."),
                               QStringLiteral("100%\nInstall media now available at \"/Volumes/Install macOS Sonoma\"\n")};
    // Search start in out; each expected line must be found at or after the previous match, which
    // checks order as well as presence.
    qsizetype at = 0;
    for (const QString &line : order) {
        const qsizetype found = out.indexOf(line, at);
        EXPECT_GE(found, at) << line.toStdString();
        // The max keeps a missing line (found is -1) from moving the start back to 0: that line
        // fails on its own, and later lines are still checked from the last good position.
        at = std::max(at, found);
    }
    // The erase reports the steps the real tool reports, no more.
    EXPECT_TRUE(out.contains(QStringLiteral("\nErasing disk: 0%... 10%... 20%... 30%... 100%...\n"))) << out.toStdString();
    // The stick's old mount point disappears once the tool renames the volume after the installer.
    EXPECT_FALSE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/USB Stick"))));
    const QString media = world.path(QStringLiteral("/Volumes/Install macOS Sonoma"));
    EXPECT_TRUE(QFileInfo::exists(media + QStringLiteral("/System/Library/CoreServices/boot.efi")));
    const QString dmg = QStringLiteral("/Install macOS Sonoma.app/Contents/SharedSupport/SharedSupport.dmg");
    // The installer payload must arrive whole: the copy on the stick has the same byte size as the
    // one in /Applications.
    EXPECT_EQ(QFileInfo(media + dmg).size(),
              QFileInfo(world.path(QStringLiteral("/Applications") + dmg)).size());
    EXPECT_TRUE(listed().contains(QStringLiteral("Apple_HFS Install macOS Sonoma")));

    // The old tool wants the application's path and ends with "Done.".
    const QString elCapitan = tool(QStringLiteral("Install OS X El Capitan"));
    // Targets the Sonoma volume made above, so this part depends on the earlier steps of the same
    // test; without --applicationpath the tool exits 1 and its error names that flag.
    const auto usage = sudo({elCapitan, QStringLiteral("--volume"), QStringLiteral("/Volumes/Install macOS Sonoma"),
                             QStringLiteral("--nointeraction")});
    EXPECT_EQ(usage.exitCode, 1);
    EXPECT_TRUE(usage.err.contains("--applicationpath"));
    const auto old = sudo({elCapitan, QStringLiteral("--volume"), QStringLiteral("/Volumes/Install macOS Sonoma"),
                           QStringLiteral("--applicationpath"), QStringLiteral("/Applications/Install OS X El Capitan.app"),
                           QStringLiteral("--nointeraction")});
    ASSERT_EQ(old.exitCode, 0) << old.err.toStdString();
    EXPECT_TRUE(old.out.endsWith("Copying boot files...\nCopy complete.\nDone.\n"));
    // After a successful run the volume carries the El Capitan installer's name and holds a copy
    // of the application.
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Install OS X El Capitan/Install OS X El Capitan.app"))));

    // Not a volume.
    const auto nowhere = sudo({tool(QStringLiteral("Install macOS Sonoma")), QStringLiteral("--volume"),
                               QStringLiteral("/Volumes/Nothing"), QStringLiteral("--nointeraction")});
    // A path with no mounted volume is rejected with exit code 1 and a message naming the path.
    EXPECT_EQ(nowhere.exitCode, 1);
    EXPECT_TRUE(nowhere.err.contains("/Volumes/Nothing is not a valid volume mount point."));
}

TEST_F(CreateUSBToolsTest, AsrRestoresAndDiskutilRenames)
{
    const QString esd = QStringLiteral("/Applications/Install OS X Mountain Lion.app/Contents/SharedSupport/InstallESD.dmg");
    // --noverify is why the output below must contain no "Verifying" pass; an HFS source is
    // restored block by block, so no "Replicating" lines appear either.
    const auto restore = sudo({QStringLiteral("asr"), QStringLiteral("restore"), QStringLiteral("--source"), esd,
                               QStringLiteral("--target"), QStringLiteral("/Volumes/USB Stick"), QStringLiteral("--erase"),
                               QStringLiteral("--noverify"), QStringLiteral("--noprompt")});
    ASSERT_EQ(restore.exitCode, 0) << restore.err.toStdString();
    // The tab and the two spaces after "Restoring" are part of the format the progress parser
    // reads.
    EXPECT_TRUE(restore.out.contains("\tRestoring  ....10....20"));
    EXPECT_FALSE(restore.out.contains("Verifying"));
    EXPECT_FALSE(restore.out.contains("Replicating"));
    // asr names the device it restored, the stick's own partition here.
    EXPECT_TRUE(restore.out.endsWith("....100\nRestored target device is /dev/disk2s2.\n\tRemounting target volume...done\n"
                                     "Restore completed successfully.\n"))
        << restore.out.toStdString();
    // After the restore the stick is mounted under the source image's volume name, not under "USB
    // Stick".
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Mac OS X Install ESD/System/Library/CoreServices/boot.efi"))));

    // Renames by the device identifier asr reported, disk2s2, since the mount name changed during
    // the restore.
    const auto rename = sudo({QStringLiteral("diskutil"), QStringLiteral("rename"), QStringLiteral("disk2s2"),
                              QStringLiteral("Install OS X Mountain Lion")});
    ASSERT_EQ(rename.exitCode, 0) << rename.err.toStdString();
    EXPECT_EQ(rename.out, QByteArray("Volume on disk2s2 renamed to Install OS X Mountain Lion\n"));
    // Renaming moves the mount point: the ESD name goes and the new name shows the same contents.
    EXPECT_FALSE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Mac OS X Install ESD"))));
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Install OS X Mountain Lion/Packages/OSInstall.mpkg"))));

    // An APFS image is replicated in two passes.
    ASSERT_EQ(world.macsim({QStringLiteral("make-image"), world.path(QStringLiteral("/Users/apfs.dmg")), QStringLiteral("--volume"),
                            QStringLiteral("Modern"), QStringLiteral("--filesystem"), QStringLiteral("APFS"),
                            QStringLiteral("--size"), QStringLiteral("100m")})
                  .exitCode,
              0);
    // The source is given as the simulated path /Users/apfs.dmg, while make-image above was given
    // the host path from world.path.
    const auto replicate = sudo({QStringLiteral("asr"), QStringLiteral("restore"), QStringLiteral("--source"),
                                 QStringLiteral("/Users/apfs.dmg"), QStringLiteral("--target"), QStringLiteral("/Volumes/Backup"),
                                 QStringLiteral("--erase"), QStringLiteral("--noverify"), QStringLiteral("--noprompt")});
    ASSERT_EQ(replicate.exitCode, 0) << replicate.err.toStdString();
    // The same progress line is expected exactly twice in a row, one for each pass.
    const QByteArray pass = "Replicating ....10....20....30....40....50....60....70....80....90....100\n";
    EXPECT_TRUE(replicate.out.endsWith("\tValidating sizes...done\n" + pass + pass
                                       + "Restored target device is /dev/disk3s2.\n\tRemounting target volume...done\n"
                                         "Restore completed successfully.\n"))
        << replicate.out.toStdString();
    // An APFS source produces no block restore lines, only the two replication passes.
    EXPECT_FALSE(replicate.out.contains("Restoring"));
    // As with the HFS restore, the target takes the source's volume name, here Modern, while
    // /Volumes/Backup is replaced.
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Modern"))));

    // Without the administrator, asr does nothing.
    const auto plain = world.run(QStringLiteral("/usr/sbin/asr"),
                                 {QStringLiteral("restore"), QStringLiteral("--source"), esd, QStringLiteral("--target"),
                                  QStringLiteral("/Volumes/Modern"), QStringLiteral("--erase")});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Modern"))));
}

TEST_F(CreateUSBToolsTest, EraseDiskSpotlightAndVerify)
{
    // An APFS drive: the container goes, the disk gets one HFS+ volume.
    const auto erase = sudo({QStringLiteral("diskutil"), QStringLiteral("eraseDisk"), QStringLiteral("JHFS+"),
                             QStringLiteral("Untitled"), QStringLiteral("GPT"), QStringLiteral("disk3")});
    ASSERT_EQ(erase.exitCode, 0) << erase.err.toStdString();
    EXPECT_TRUE(erase.out.startsWith("Started erase on disk3\n"));
    EXPECT_TRUE(erase.out.endsWith("Finished erase on disk3\n"));
    // Backup was on disk3 in the fresh world; after the erase only the new HFS+ volume named
    // Untitled is mounted.
    EXPECT_FALSE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Backup"))));
    EXPECT_TRUE(QFileInfo::exists(world.path(QStringLiteral("/Volumes/Untitled"))));
    const QString list = listed();
    EXPECT_TRUE(list.contains(QStringLiteral("Apple_HFS Untitled")));
    // disk4 must no longer appear anywhere in the listing after the erase.
    EXPECT_FALSE(list.contains(QStringLiteral("disk4")));

    // The running system's disk is never erased.
    const auto system = sudo({QStringLiteral("diskutil"), QStringLiteral("eraseDisk"), QStringLiteral("JHFS+"),
                              QStringLiteral("Untitled"), QStringLiteral("GPT"), QStringLiteral("disk0")});
    // Refused with exit code 1, and the listing afterwards still shows Macintosh HD, so the
    // refusal happens before any change.
    EXPECT_EQ(system.exitCode, 1);
    EXPECT_TRUE(listed().contains(QStringLiteral("Macintosh HD")));

    const auto spotlight = sudo({QStringLiteral("/usr/bin/mdutil"), QStringLiteral("-i"), QStringLiteral("off"),
                                 QStringLiteral("/Volumes/Untitled")});
    EXPECT_EQ(spotlight.exitCode, 0);
    // Output is the mount path followed by a tab-indented status line.
    EXPECT_EQ(spotlight.out, QByteArray("/Volumes/Untitled:\n\tIndexing disabled.\n"));

    // hdiutil verify: progress as PERCENT lines; a damaged image fails.
    const QString image = world.path(QStringLiteral("/Users/Shared/check.dmg"));
    // Creates the host directory first, since make-image is given a host path inside
    // /Users/Shared.
    QDir().mkpath(QFileInfo(image).path());
    ASSERT_EQ(world.macsim({QStringLiteral("make-image"), image, QStringLiteral("--size"), QStringLiteral("1m")}).exitCode, 0);
    // -puppetstrings switches progress to machine-readable PERCENT lines; the failing run below
    // omits it and only its exit code and error text are checked.
    const auto good = world.run(QStringLiteral("/usr/bin/hdiutil"),
                                {QStringLiteral("verify"), QStringLiteral("-puppetstrings"), image});
    EXPECT_EQ(good.exitCode, 0);
    // Progress opens with -1, then 0, before any real percentage, and the run must reach 100.
    EXPECT_TRUE(good.out.startsWith("PERCENT:-1.000000\nPERCENT:0.000000\n"));
    EXPECT_TRUE(good.out.contains("PERCENT:100.000000\n"));
    QFile f(image);
    // ReadWrite opens without truncating, so the write overwrites the first eight bytes and keeps
    // the file's size; only its contents are damaged.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.write("BROKEN!!");
    f.close();
    const auto bad = world.run(QStringLiteral("/usr/bin/hdiutil"), {QStringLiteral("verify"), image});
    EXPECT_EQ(bad.exitCode, 1);
    // The error text must begin with "hdiutil: verify failed" on standard error, with exit code 1.
    EXPECT_TRUE(bad.err.startsWith("hdiutil: verify failed"));
}
