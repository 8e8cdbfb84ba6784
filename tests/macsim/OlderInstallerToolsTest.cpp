// The stand-ins an older installer's assembly runs, as real processes: a
// sparse image made, attached at a random mount point and written to, the
// installer given a distribution file, ditto, and a run held until released.
#include "support/MacWorld.h"
#include "support/Processes.h"
#include "support/QtPrinters.h"

#include "Platform/Plist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

QString mountPointOf(const QByteArray &attachOutput)
{
    const auto parsed = Plist::parse(attachOutput);
    if (!parsed)
        return {};
    for (const QVariant &entity : parsed->toMap().value(QStringLiteral("system-entities")).toList())
        if (entity.toMap().contains(QStringLiteral("mount-point")))
            return entity.toMap().value(QStringLiteral("mount-point")).toString();
    return {};
}

TEST(OlderInstallerTools, SparseImageKeepsWhatIsWrittenIntoItsVolume)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const MacWorld::Result created = world.run(
        "/usr/bin/hdiutil", {"create", "-size", "16g", "-fs", "HFS+", "-volname", "Install Rock's OS", "-type", "SPARSE",
                             "/private/tmp/work"});
    ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
    EXPECT_EQ(created.out, QByteArray("created: /private/tmp/work.sparseimage\n"));
    const QString image = world.path("/private/tmp/work.sparseimage");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(image).constData(), &st), 0);
    EXPECT_EQ(st.st_size, qint64(16) << 30);
    EXPECT_LT(qint64(st.st_blocks) * 512, qint64(1) << 20); // a hole, not 16 GiB of zeros
    EXPECT_NE(world.run("/usr/bin/hdiutil", {"create", "-size", "1g", "-type", "SPARSEST", "/private/tmp/x"}).exitCode, 0);

    const QStringList attach = {"attach", "/private/tmp/work.sparseimage", "-mountRandom", "/tmp", "-nobrowse", "-plist",
                                "-owners", "on"};
    const MacWorld::Result first = world.run("/usr/bin/hdiutil", attach);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    const QString mountPoint = mountPointOf(first.out);
    ASSERT_TRUE(mountPoint.startsWith("/tmp/dmg.")) << mountPoint.toStdString();
    const QVariantList images = world.attachedImages();
    ASSERT_EQ(images.size(), 1);
    EXPECT_TRUE(images.first().toMap().value("writeable").toBool());
    writeFile(world.path(mountPoint + "/Applications/A.app/Contents/Info.plist"), "written");
    ASSERT_EQ(world.run("/usr/bin/hdiutil", {"detach", mountPoint, "-force"}).exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(world.path(mountPoint)));

    const MacWorld::Result again = world.run("/usr/bin/hdiutil", attach);
    ASSERT_EQ(again.exitCode, 0);
    const QString second = mountPointOf(again.out);
    QFile kept(world.path(second + "/Applications/A.app/Contents/Info.plist"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("written"));
    EXPECT_EQ(world.run("/usr/bin/hdiutil", {"detach", second}).exitCode, 0);
}

TEST(OlderInstallerTools, InstallerInstallsThePackagesADistributionNames)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString folder = world.path("/private/tmp/parts");
    ASSERT_EQ(world.macsim({"make-package", folder + "/InstallAssistantAuto.pkg", "--installer", "elcapitan"}).exitCode, 0);
    ASSERT_EQ(world.macsim({"make-package", folder + "/Second.pkg", "--installer", "catalina"}).exitCode, 0);
    writeFile(folder + "/Notes.pkg", "not a package");
    const auto distribution = [](const QString &references) {
        return QStringLiteral("<?xml version=\"1.0\"?>\n<installer-gui-script minSpecVersion=\"2\">\n"
                              "<title>SU_TITLE</title>\n<choice id=\"a\"><pkg-ref id=\"a\"/></choice>\n%1"
                              "<localization><strings language=\"English\">\"SU_TITLE\" = \"OS X El Capitan\";\n"
                              "</strings></localization>\n</installer-gui-script>\n")
            .arg(references)
            .toUtf8();
    };
    struct Case {
        const char *name;
        QString references;
        int status;
        QString error;
        QStringList installed;
    };
    const Case cases[] = {
        {"both, one with a '#'",
         "<pkg-ref id=\"a\" auth=\"Root\">#InstallAssistantAuto.pkg</pkg-ref>\n<pkg-ref id=\"b\">Second.pkg</pkg-ref>\n", 0,
         QString(), {"Install OS X El Capitan.app", "Install macOS Catalina.app"}},
        {"one missing", "<pkg-ref id=\"a\">#InstallAssistantAuto.pkg</pkg-ref><pkg-ref id=\"c\">#Gone.pkg</pkg-ref>\n", 1,
         "installer: The install failed. (The Installer could not install the software because there was no software "
         "found to install.)\n",
         {}},
        {"one not a package", "<pkg-ref id=\"a\">#InstallAssistantAuto.pkg</pkg-ref><pkg-ref id=\"n\">#Notes.pkg</pkg-ref>\n",
         1, "installer: The install failed. (An error occurred while extracting files from the package “Notes.pkg”.)\n", {}},
        {"none named", "", 1,
         "installer: The install failed. (The Installer could not install the software because there was no software "
         "found to install.)\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(folder + "/d.dist", distribution(c.references));
        const QString target = world.path("/private/tmp/target");
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        const MacWorld::Result r = world.run(
            "/usr/bin/sudo", {"-S", "-k", "/usr/sbin/installer", "-pkg", "/private/tmp/parts/d.dist", "-target",
                              "/private/tmp/target"},
            QByteArray(MacWorld::kPassword) + "\n");
        EXPECT_EQ(r.exitCode, c.status) << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith("installer: Package name is OS X El Capitan\n")) << r.out.toStdString();
        if (!c.error.isEmpty()) {
            EXPECT_TRUE(r.err.endsWith(c.error.toUtf8())) << r.err.toStdString();
        }
        EXPECT_EQ(QDir(target + "/Applications").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), c.installed);
    }
    // Without administrator rights nothing is installed.
    const MacWorld::Result plain =
        world.run("/usr/sbin/installer", {"-pkg", "/private/tmp/parts/d.dist", "-target", "/private/tmp/target"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(plain.err, QByteArray("installer: Must be run as root to install this package.\n"));
}

TEST(OlderInstallerTools, DittoKeepsModesLinksAndHoles)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString source = world.path("/private/tmp/Src.app");
    writeFile(source + "/Contents/MacOS/tool", "#!/bin/sh\n");
    ASSERT_TRUE(QFile::setPermissions(source + "/Contents/MacOS/tool", QFile::ReadOwner | QFile::WriteOwner
                                                                         | QFile::ExeOwner | QFile::ReadOther
                                                                         | QFile::ExeOther));
    ASSERT_TRUE(QFile::link("MacOS/tool", source + "/Contents/current"));
    QFile big(source + "/Contents/Shared.dmg");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(qint64(1) << 30));
    big.close();

    const MacWorld::Result r = world.run("/usr/bin/ditto", {"/private/tmp/Src.app", "/Users/Shared/Copy.app"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString copy = world.path("/Users/Shared/Copy.app");
    EXPECT_EQ(QFileInfo(copy + "/Contents/MacOS/tool").permissions(),
              QFileInfo(source + "/Contents/MacOS/tool").permissions());
    EXPECT_TRUE(QFileInfo(copy + "/Contents/current").isSymLink());
    EXPECT_EQ(QFile::symLinkTarget(copy + "/Contents/current"), copy + "/Contents/MacOS/tool");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(copy + "/Contents/Shared.dmg").constData(), &st), 0);
    EXPECT_EQ(st.st_size, qint64(1) << 30);
    EXPECT_LT(qint64(st.st_blocks) * 512, qint64(1) << 20);

    const MacWorld::Result missing = world.run("/usr/bin/ditto", {"/private/tmp/None.app", "/Users/Shared/X.app"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, QByteArray("ditto: /private/tmp/None.app: No such file or directory\n"));
}

TEST(OlderInstallerTools, AHeldRunWaitsUntilReleased)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    ASSERT_EQ(world.macsim({"hold", "hdiutil", "info"}).exitCode, 0);
    EXPECT_NE(world.macsim({"held", "hdiutil"}).exitCode, 0);
    // Another verb is not held.
    EXPECT_EQ(world.run("/usr/bin/hdiutil", {"create", "-size", "1m", "/private/tmp/free"}).exitCode, 0);

    QProcess held;
    held.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    held.setStandardInputFile(QProcess::nullDevice());
    held.start(world.path("/usr/bin/hdiutil"), {"info"});
    ASSERT_TRUE(held.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.macsim({"held", "hdiutil"}).exitCode == 0; }, 10000));
    EXPECT_EQ(held.state(), QProcess::Running);
    EXPECT_EQ(world.calls().last(), (QStringList{"hdiutil", "info"}));
    ASSERT_EQ(world.macsim({"release", "hdiutil"}).exitCode, 0);
    ASSERT_TRUE(hasEnded(held, 10000))
        << held.errorString().toStdString() << " " << held.readAllStandardError().toStdString();
    EXPECT_EQ(held.exitCode(), 0);
    EXPECT_TRUE(held.readAllStandardOutput().startsWith("framework"));
    EXPECT_NE(world.macsim({"held", "hdiutil"}).exitCode, 0);
}

} // namespace
