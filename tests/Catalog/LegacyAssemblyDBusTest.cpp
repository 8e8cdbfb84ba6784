// Older installers: parts downloaded from lighttpd serving `macsim
// make-catalog`'s tree, then assembled by the simulated Mac's hdiutil,
// sudo, osascript, installer and ditto as real processes, with the
// administrator password in a real secret service on a private session bus.
#include "Catalog/CatalogManager.h"
#include "Catalog/DownloadManager.h"
#include "Catalog/URLError.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Services/Utilities.h"
#include "support/DownloadServer.h"
#include "support/LighttpdServer.h"
#include "support/MacWorld.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Bytes in one gibibyte, shifted in 64 bits so products such as 12 * GiB below don't overflow int.
constexpr qint64 GiB = qint64(1) << 30;

// ---- names and command lines ------------------------------------------------------

TEST(LegacyAssemblyRules, ImageSizeAndVolumeName)
{
    // The cases pin the image size in gigabytes: never below 16, and from 11 GiB up one more per
    // whole GiB. So 11 GiB gives 17 and 12.5 GiB gives 18, while one byte short of 11 GiB still
    // gives 16.
    const std::pair<qint64, qint64> sizes[] = {
        {0, 16}, {4 * GiB, 16}, {10 * GiB, 16}, {11 * GiB - 1, 16}, {11 * GiB, 17}, {12 * GiB + GiB / 2, 18},
    };
    for (const auto &[size, gigabytes] : sizes)
        EXPECT_EQ(DownloadManager::legacyImageGigabytes(size), gigabytes) << size;

    // As the cases show, the title loses "macOS" and "OS X" and gains "Install " in front. "Mac OS
    // X Lion" keeps its "Mac" because only "OS X" goes, and a title holding both words loses both.
    const std::pair<QString, QString> names[] = {
        {QStringLiteral("OS X El Capitan"), QStringLiteral("Install El Capitan")},
        {QStringLiteral("macOS Catalina"), QStringLiteral("Install Catalina")},
        {QStringLiteral("Mac OS X Lion"), QStringLiteral("Install Mac Lion")},
        {QStringLiteral("Sierra"), QStringLiteral("Install Sierra")},
        {QStringLiteral("macOS OS X Both"), QStringLiteral("Install Both")},
    };
    for (const auto &[title, volume] : names)
        EXPECT_EQ(DownloadManager::legacyVolumeName(title), volume) << title.toStdString();
}

TEST(LegacyAssemblyRules, CommandLinesQuoteEveryPathAndName)
{
    EXPECT_EQ(DownloadManager::legacyCreateImageCommand(16, QStringLiteral("Install Rock's OS"),
                                                        QStringLiteral("/private/tmp/W/A B.sparseimage")),
              QStringLiteral("/usr/bin/hdiutil create -size 16g -fs \"HFS+\" -volname 'Install Rock'\"'\"'s OS' "
                             "-type SPARSE '/private/tmp/W/A B.sparseimage'"));
    EXPECT_EQ(DownloadManager::legacyAttachCommand(QStringLiteral("/tmp/it's.sparseimage")),
              QStringLiteral("/usr/bin/hdiutil attach '/tmp/it'\"'\"'s.sparseimage' -mountRandom /tmp -nobrowse -plist "
                             "-owners on"));
    // The package path holds a double quote and a backslash; inside single quotes the shell passes
    // them unchanged, so the installer command line keeps them as they are.
    const QString install = DownloadManager::legacyInstallCommand(QStringLiteral("/tmp/W/a \"b\\c.dist"),
                                                                  QStringLiteral("/tmp/dmg.X"));
    EXPECT_EQ(install, QStringLiteral("/usr/sbin/installer -pkg '/tmp/W/a \"b\\c.dist' -target '/tmp/dmg.X'"));
    // Backslashes doubled first, then the double quotes escaped.
    EXPECT_EQ(DownloadManager::legacyInstallScript(install),
              QStringLiteral("do shell script \"/usr/sbin/installer -pkg '/tmp/W/a \\\"b\\\\c.dist' -target "
                             "'/tmp/dmg.X'\" with administrator privileges"));
    // ditto takes the app bundle inside the mounted image first and the destination second, each
    // quoted on its own.
    EXPECT_EQ(DownloadManager::legacyCopyCommand(QStringLiteral("/tmp/dmg.X/Applications/Install OS X El Capitan.app"),
                                                 QStringLiteral("/Users/a/Downloads/.x")),
              QStringLiteral("/usr/bin/ditto '/tmp/dmg.X/Applications/Install OS X El Capitan.app' "
                             "'/Users/a/Downloads/.x'"));
    // The image is detached by its mount point, with -force.
    EXPECT_EQ(DownloadManager::legacyDetachCommand(QStringLiteral("/tmp/dmg.X")),
              QStringLiteral("/usr/bin/hdiutil detach '/tmp/dmg.X' -force"));
}

TEST(LegacyAssemblyRules, OnlyAPlainNameFilesAPart)
{
    // The part's file name is the URL's last path segment, percent-decoded, and any query is
    // ignored. A segment that is empty, "." or "..", even when encoded, or that decodes to a slash
    // or a NUL gives nullopt rather than a name.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"https://swcdn.apple.com/c/InstallESDDmg.pkg", QStringLiteral("InstallESDDmg.pkg")},
        {"https://swcdn.apple.com/c/Install%20ESD.pkg", QStringLiteral("Install ESD.pkg")},
        {"https://swcdn.apple.com/c/", std::nullopt},
        {"https://swcdn.apple.com", std::nullopt},
        {"https://swcdn.apple.com/c/..", std::nullopt},
        {"https://swcdn.apple.com/c/%2E%2E", std::nullopt},
        {"https://swcdn.apple.com/c/.", std::nullopt},
        {"https://swcdn.apple.com/c/a%2F..%2F..%2Fb.pkg", std::nullopt},
        {"https://swcdn.apple.com/c/a%00.pkg", std::nullopt},
        {"https://swcdn.apple.com/c/x.dist?lang=en", QStringLiteral("x.dist")},
    };
    for (const auto &[url, name] : cases)
        EXPECT_EQ(DownloadManager::plainPartName(QUrl(QString::fromLatin1(url))), name) << url;
}

TEST(LegacyAssemblyRules, EveryPackageADistributionNamesIsFound)
{
    // Wraps a body in the installer-gui-script root behind an XML declaration, so each case varies
    // only the body.
    const auto document = [](const QByteArray &body) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<installer-gui-script minSpecVersion=\"2\">" + body
               + "</installer-gui-script>";
    };
    // The first case shows the rules: pkg-ref texts come back in document order and raw, "#"
    // included. The empty pkg-ref inside the choice adds nothing, and the second
    // "#InstallESDDmg.pkg" repeats an earlier text and is dropped, leaving two names.
    const std::pair<QByteArray, std::optional<QStringList>> cases[] = {
        {document("<choice id=\"a\"><pkg-ref id=\"x\"/></choice><pkg-ref id=\"x\" auth=\"Root\">#InstallESDDmg.pkg</pkg-ref>"
                  "<pkg-ref id=\"y\">InstallInfo.plist</pkg-ref><pkg-ref id=\"x\">#InstallESDDmg.pkg</pkg-ref>"),
         QStringList{"#InstallESDDmg.pkg", "InstallInfo.plist"}},
        // Text as an XML reader sees it, not as a search for tags would.
        {document("<pkg-ref id=\"a\"><![CDATA[Hidden.data]]></pkg-ref><pkg-ref id=\"b\">A&amp;B&#46;pkg</pkg-ref>"
                  "<!-- <pkg-ref id=\"c\">Commented.pkg</pkg-ref> -->"),
         QStringList{"Hidden.data", "A&B.pkg"}},
        // Only the element's own text; nested elements hold none of it.
        {document("<pkg-ref id=\"a\">\n  Part.bin <bundle-version><bundle id=\"b\">Not.it</bundle></bundle-version>\n</pkg-ref>"),
         QStringList{"\n  Part.bin \n"}},
        {document(""), QStringList{}},
        {"<installer-gui-script><pkg-ref>a.pkg</pkg-ref>", std::nullopt},
        {"<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><installer-gui-script><pkg-ref>&e;</pkg-ref>"
         "</installer-gui-script>",
         std::nullopt},
        {"<!DOCTYPE x [<!ENTITY e \"Inner.pkg\">]><installer-gui-script><pkg-ref>&e;</pkg-ref></installer-gui-script>",
         std::nullopt},
        {"not a document", std::nullopt},
    };
    // An unclosed root, any DOCTYPE declaring an entity (whether it names a file or plain text)
    // and text that is no XML each give nullopt instead of a partial list; an empty root gives an
    // empty list, not nullopt.
    for (const auto &[xml, references] : cases)
        EXPECT_EQ(DownloadManager::distributionPackageReferences(xml), references) << xml.toStdString();

    // The readings a reference may mean come most specific first: a "#"-less reading before the
    // one with "#", trimmed before untrimmed, decoded before raw, so " Part%20One.bin\n" gives
    // four. A reference leaving the parts folder ("../", an encoded slash, a file URL), ".."
    // itself or a bare "#" gives nullopt.
    const std::pair<QString, std::optional<QStringList>> names[] = {
        {"#InstallESDDmg.pkg", QStringList{"InstallESDDmg.pkg", "#InstallESDDmg.pkg"}},
        {"InstallInfo.plist", QStringList{"InstallInfo.plist"}},
        {" Part%20One.bin\n", QStringList{"Part One.bin", "Part%20One.bin", " Part One.bin\n", " Part%20One.bin\n"}},
        {"../Elsewhere.pkg", std::nullopt},
        {"#..%2FElsewhere.pkg", std::nullopt},
        {"file:///private/tmp/Elsewhere.pkg", std::nullopt},
        {"..", std::nullopt},
        {"#", std::nullopt},
    };
    for (const auto &[reference, readings] : names)
        EXPECT_EQ(DownloadManager::referencedPartNames(reference), readings) << reference.toStdString();
}

// Each reference is matched against those already seen at a cost that does
// not grow with their number.
TEST(LegacyAssemblyRules, RepeatsAreFoundWithoutComparingEveryReference)
{
    // 20000 distinct names, doubled below into 40000 references of which half are repeats.
    constexpr int kCount = 20000;
    QByteArray body;
    QStringList expected;
    for (int i = 0; i < kCount; ++i) {
        expected.append(QStringLiteral("Part%1.pkg").arg(i));
        body += "<pkg-ref id=\"p" + QByteArray::number(i) + "\">" + expected.last().toUtf8() + "</pkg-ref>";
    }
    // Appending the body to itself names every part a second time in the same order, so only the
    // first 20000 are expected back.
    body += body; // every one named twice
    const QByteArray document = "<installer-gui-script>" + body + "</installer-gui-script>";
    qint64 comparisons = 0;
    // The optional counter receives the number of comparisons made while looking for repeats.
    EXPECT_EQ(DownloadManager::distributionPackageReferences(document, &comparisons), expected);
    // The bound is 4 * 2 * 20000 = 160000 for 40000 references, at most four per reference on
    // average. Checking each against all earlier ones would take about 40000 * 39999 / 2, near 800
    // million.
    EXPECT_LE(comparisons, 4 * 2 * kCount);
}

TEST(LegacyAssemblyRules, FirstMountPointOfTheAttachOutput)
{
    // The first entity has only a dev-entry, so the mount point comes from the second; a third
    // entity with its own mount point shows that only the first one counts.
    const QString plist = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>system-entities</key><array>"
        "<dict><key>dev-entry</key><string>/dev/disk5</string></dict>"
        "<dict><key>mount-point</key><string>/tmp/dmg.A</string></dict>"
        "<dict><key>mount-point</key><string>/tmp/dmg.B</string></dict></array></dict></plist>\n");
    EXPECT_EQ(DownloadManager::firstMountPoint(plist), QStringLiteral("/tmp/dmg.A"));
    // Text ahead of the XML declaration, as a line printed before the plist, is skipped.
    EXPECT_EQ(DownloadManager::firstMountPoint(QStringLiteral("note\n") + plist), QStringLiteral("/tmp/dmg.A"));
    // Output with no plist at all, or a plist whose entities carry no mount-point key, gives
    // nullopt.
    EXPECT_EQ(DownloadManager::firstMountPoint(QStringLiteral("hdiutil: attach failed")), std::nullopt);
    QString withoutMount = plist;
    withoutMount.replace(QStringLiteral("mount-point"), QStringLiteral("volume-kind"));
    EXPECT_EQ(DownloadManager::firstMountPoint(withoutMount), std::nullopt);
}

// ---- whole downloads ---------------------------------------------------------------

// One simulated Mac and lighttpd serving make-catalog's tree, whose older
// product (Catalina: three packages, a property list and the distribution)
// each test downloads with a manager of its own.
class LegacyAssemblyTest : public ::testing::Test
{
protected:
    // The administrator password set on the simulated Mac; expectPasswordNowhere looks for this
    // exact text in every recorded command line and unread input.
    static constexpr const char *kAdminPassword = "Hunter2-pw";

    // The Mac gets its password and a catalog tree built against the server's base URL, and only
    // then is the catalog server pointed there. The catalog entry is read last, after servers,
    // defaults and keychain are reset, because catalogEntry goes through CatalogManager.
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ASSERT_TRUE(server.isRunning());
        qputenv("MACSIM_STEP_MS", "0");
        ASSERT_EQ(world.macsim({"set-password"}, QByteArray(kAdminPassword) + '\n').exitCode, 0);
        const auto made = world.macsim({"make-catalog", tree.path(), "--base", server.baseURL()});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        ASSERT_EQ(world.macsim({"set-servers", "catalogServer", server.baseURL()}).exitCode, 0);
        AppleServers::setCurrent(std::nullopt);
        AppleServers servers = AppleServers::current();
        servers.webDomain = QStringLiteral("127.0.0.1");
        AppleServers::setCurrent(servers);
        UserDefaults::standard().clear();
        // Defaults are cleared and only password saving is turned on; with the keychain emptied
        // next, a test starts with no saved password unless it saves one.
        UserDefaults::standard().setBool(AppSettings::Keys::enablePasswordSaving, true);
        KeychainHelper::clearAdminPassword();
        // Removed so each run starts without these variables, whatever the environment that
        // launched the tests held.
        for (const char *name : {"SUDO_UID", "SUDO_USER", "SUDO_COMMAND"})
            qunsetenv(name);
        // Notifications go to the recording center during the test; the previous center is kept
        // for TearDown to put back.
        previousCenter = Notifications::setCurrentCenter(&center);
        catalina = catalogEntry();
        manager = std::make_unique<DownloadManager>();
        // On each change, per id, a status text is added only when it differs from the last one
        // recorded, so repeats collapse; every status is also logged with its progress value.
        // Tests later check the order of phases and the progress ranges from this.
        QObject::connect(manager.get(), &DownloadManager::activeDownloadsChanged, manager.get(), [this] {
            for (const DownloadState &state : manager->activeDownloads()) {
                Seen &seen = history[state.id];
                if (seen.statuses.isEmpty() || seen.statuses.last() != state.statusMessage)
                    seen.statuses.append(state.statusMessage);
                seen.progress.append(std::make_pair(state.statusMessage, state.progress));
            }
        });
        // The completion callback has to arrive on the main thread; each call is kept so tests can
        // check there was exactly one and read its result.
        manager->onDownloadCompleted = [this](const QString &id, const DownloadResult &result) {
            EXPECT_TRUE(Dispatch::isMainThread());
            callbacks.append({id, result});
        };
    }

    // Held tools are released first so a process stopped at a checkpoint can end, then any
    // download still active is cancelled before the manager is destroyed; keychain, servers and
    // notification center are restored last.
    void TearDown() override
    {
        world.macsim({"release", "hdiutil"});
        world.macsim({"release", "sudo"});
        world.macsim({"release", "installer"});
        world.macsim({"release", "pkgutil"});
        if (manager)
            for (const QString &id : manager->activeDownloads().keys())
                manager->cancel(id);
        manager.reset();
        KeychainHelper::clearAdminPassword();
        AppleServers::setCurrent(std::nullopt);
        Notifications::setCurrentCenter(previousCenter);
    }

    // The catalog's older entry, as the catalog manager reads it.
    CatalogInstaller catalogEntry()
    {
        // installers() answers through a callback, awaited for up to 30 s while the event loop
        // runs, and the first entry marked legacy is taken. If no result arrives or none is
        // legacy, the test fails and an empty entry is returned.
        CatalogManager catalogs;
        std::optional<OperationResult<CatalogManager::Installers>> result;
        catalogs.installers(CatalogType::publicRelease, true, [&](OperationResult<CatalogManager::Installers> r) {
            result = std::move(r);
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 30000));
        if (result && *result)
            for (const CatalogInstaller &i : **result)
                if (i.isLegacy)
                    return i;
        ADD_FAILURE() << "no older installer in the catalog";
        return {};
    }

    // "<gone>" stands for an id no longer among the active downloads, so a wait on some status
    // text can never match a row that has left.
    QString status(const QString &id) const
    {
        const auto &rows = manager->activeDownloads();
        return rows.contains(id) ? rows.value(id).statusMessage : QStringLiteral("<gone>");
    }
    // Polls the live status until it equals text; on timeout the failure shows the current status
    // and every status seen for the id, joined by " | ".
    bool waitForStatus(const QString &id, const QString &text, int ms = 60000)
    {
        const bool ok = QTest::qWaitFor([&] { return status(id) == text; }, ms);
        if (!ok)
            ADD_FAILURE() << "status is " << status(id).toStdString() << "\nseen: "
                          << history.value(id).statuses.join(QStringLiteral(" | ")).toStdString();
        return ok;
    }
    // Polls macsim "held" until a run of tool is stopped at its hold, which exit code 0 reports;
    // on timeout the download's status is shown.
    bool waitForHeld(const char *tool)
    {
        const bool ok = QTest::qWaitFor([&] { return world.macsim({"held", tool}).exitCode == 0; }, 60000);
        if (!ok)
            ADD_FAILURE() << "no run of " << tool << " was held; status " << status(catalina.id()).toStdString();
        return ok;
    }
    QStringList workingFolders() const
    {
        // Working folders are found by their name prefix in the temporary directory; an empty list
        // means every run removed its own.
        return QDir(SystemPaths::temporaryDirectory()).entryList({QStringLiteral("FernolithLegacyInstall-*")}, QDir::Dirs);
    }
    // The assembly ends by removing its working folder (after the image is detached).
    bool waitForCleanUp()
    {
        // Waits for no working folder to remain, then checks the simulated Mac has no image left
        // attached.
        const bool ok = QTest::qWaitFor([&] { return workingFolders().isEmpty(); }, 60000);
        EXPECT_TRUE(ok) << workingFolders().join(' ').toStdString();
        EXPECT_TRUE(world.attachedImages().isEmpty());
        return ok;
    }
    QString downloaded(const QString &name = QStringLiteral("Install macOS Catalina.app")) const
    {
        return SystemPaths::downloads() + QLatin1Char('/') + name;
    }
    QList<QStringList> callsOf(const QString &tool, const QString &verb = QString()) const
    {
        // Recorded calls of tool in the order they ran, optionally only those whose first argument
        // is verb.
        QList<QStringList> out;
        for (const QStringList &c : world.calls())
            if (c.value(0) == tool && (verb.isEmpty() || c.value(1) == verb))
                out.append(c);
        return out;
    }
    void expectPasswordNowhere() const
    {
        // The password must appear in no command line and in no input a tool left unread, so it
        // can only have travelled through input a tool actually read.
        for (const QStringList &c : world.calls())
            EXPECT_FALSE(c.join(' ').contains(QLatin1String(kAdminPassword))) << c.join(' ').toStdString();
        for (const QStringList &c : world.unreadInputs())
            EXPECT_FALSE(c.join(' ').contains(QLatin1String(kAdminPassword))) << c.join(' ').toStdString();
    }
    // The run completed with the application copied out of the image.
    void expectCompleted()
    {
        // A finished run means a final status, exactly one callback holding the file URL of the
        // app in Downloads, a real Info.plist inside it, cleanup done, and no hidden entry left
        // behind in Downloads.
        ASSERT_TRUE(waitForStatus(catalina.id(), QStringLiteral("Download completed")));
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_EQ(std::get<QUrl>(callbacks.first().second), QUrl::fromLocalFile(downloaded()));
        EXPECT_TRUE(QFileInfo(downloaded() + QStringLiteral("/Contents/Info.plist")).isFile());
        EXPECT_TRUE(waitForCleanUp());
        EXPECT_TRUE(QDir(SystemPaths::downloads()).entryList({QStringLiteral(".*")}, QDir::AllEntries | QDir::Hidden
                                                                                          | QDir::NoDotAndDotDot)
                        .isEmpty());
    }

    // Filled by the activeDownloadsChanged handler: statuses holds each distinct consecutive text,
    // progress every sample with its value.
    struct Seen {
        QStringList statuses;
        QList<std::pair<QString, double>> progress;
    };

    MacWorld world;
    QTemporaryDir tree;
    // Members are built in declaration order, and tree is declared first, so tree.path() already
    // exists when the server is built.
    LighttpdServer server{tree.path()};
    Notifications::RecordingCenter center;
    Notifications::Center *previousCenter = nullptr;
    CatalogInstaller catalina;
    // Held by pointer so TearDown can destroy it after cancelling what is still active.
    std::unique_ptr<DownloadManager> manager;
    QList<std::pair<QString, DownloadResult>> callbacks;
    QHash<QString, Seen> history;
};

TEST_F(LegacyAssemblyTest, PartsThenAssemblyUnderTheAdministratorPrompt)
{
    ASSERT_TRUE(catalina.isLegacy);
    // The four components plus the distribution make five parts.
    const int parts = int(catalina.legacyComponents.size()) + 1;
    ASSERT_EQ(parts, 5);
    // An earlier copy at the destination gives way to the new one.
    ASSERT_TRUE(QDir().mkpath(downloaded() + QStringLiteral("/Contents")));
    QFile marker(downloaded() + QStringLiteral("/Contents/earlier"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();

    manager->startDownload(catalina);
    expectCompleted();
    EXPECT_FALSE(QFileInfo::exists(downloaded() + QStringLiteral("/Contents/earlier")));

    // The status at index 0 comes before the parts, so part 1 is expected at index 1.
    const Seen seen = history.value(catalina.id());
    const QString assembling = QStringLiteral("Assembling installer — this can take a few minutes...");
    EXPECT_EQ(seen.statuses.value(1), QStringLiteral("Downloading installer part 1 of 5...")) << seen.statuses.join(" | ").toStdString();
    EXPECT_TRUE(seen.statuses.contains(QStringLiteral("Downloading installer part 5 of 5...")));
    // Byte progress within a part is shown as "Part n of 5 — Downloading: ", and the first such
    // text has to belong to part 1.
    const QStringList partProgress = seen.statuses.filter(QStringLiteral(" of 5 — Downloading: "));
    ASSERT_FALSE(partProgress.isEmpty()) << seen.statuses.join(" | ").toStdString();
    EXPECT_TRUE(partProgress.first().startsWith(QStringLiteral("Part 1 of 5 — Downloading: ")))
        << partProgress.first().toStdString();
    // Download samples never pass 98 percent, and the assembly status always reports exactly 99.
    for (const auto &[text, percent] : seen.progress) {
        if (text.contains(QStringLiteral("Downloading"))) {
            EXPECT_LE(percent, 98) << text.toStdString();
        }
        if (text == assembling) {
            EXPECT_EQ(percent, 99);
        }
    }
    // Assembly is the last phase: only completion may follow it.
    const qsizetype assemblingAt = seen.statuses.indexOf(assembling);
    ASSERT_GE(assemblingAt, 0);
    EXPECT_EQ(seen.statuses.mid(assemblingAt + 1), QStringList{QStringLiteral("Download completed")});

    // The commands of the assembly, in order, with the paths as the Mac sees them.
    const QList<QStringList> hdiutil = callsOf(QStringLiteral("hdiutil"));
    // Three hdiutil runs in order: create, attach, detach.
    ASSERT_EQ(hdiutil.size(), 3);
    const QStringList create = hdiutil[0];
    // Ten fixed words and then the image path; "-size 16g" is the smallest size the rules above
    // give.
    ASSERT_EQ(create.size(), 11);
    EXPECT_EQ(create.mid(0, 10), (QStringList{"hdiutil", "create", "-size", "16g", "-fs", "HFS+", "-volname",
                                              "Install Catalina", "-type", "SPARSE"}));
    // The image lies in a working folder inside the temporary directory, given as the Mac sees
    // that path.
    EXPECT_TRUE(create[10].startsWith(SystemPaths::unmap(SystemPaths::temporaryDirectory())
                                      + QStringLiteral("/FernolithLegacyInstall-")));
    EXPECT_TRUE(create[10].endsWith(QStringLiteral(".sparseimage")));
    EXPECT_EQ(hdiutil[1], (QStringList{"hdiutil", "attach", create[10], "-mountRandom", "/tmp", "-nobrowse", "-plist",
                                       "-owners", "on"}));
    // The working folder is the image's parent, and the distribution is installed from there.
    const QString workingFolder = QFileInfo(create[10]).path();
    const QList<QStringList> installer = callsOf(QStringLiteral("installer"));
    ASSERT_EQ(installer.size(), 1);
    // The mount point is the word after -target, at index 4 of the installer call.
    const QString mountPoint = installer[0].value(4);
    EXPECT_TRUE(mountPoint.startsWith(QStringLiteral("/tmp/dmg."))) << mountPoint.toStdString();
    EXPECT_EQ(installer[0], (QStringList{"installer", "-pkg", workingFolder + "/061-86291.English.dist", "-target",
                                         mountPoint}));
    // With no saved password the installer runs through osascript's administrator prompt, and sudo
    // is never tried.
    const QList<QStringList> osascript = callsOf(QStringLiteral("osascript"));
    ASSERT_EQ(osascript.size(), 1);
    EXPECT_EQ(osascript[0].value(2),
              QStringLiteral("do shell script \"/usr/sbin/installer -pkg '%1/061-86291.English.dist' -target '%2'\" "
                             "with administrator privileges")
                  .arg(workingFolder, mountPoint));
    EXPECT_TRUE(callsOf(QStringLiteral("sudo")).isEmpty());
    const QList<QStringList> ditto = callsOf(QStringLiteral("ditto"));
    ASSERT_EQ(ditto.size(), 1);
    EXPECT_EQ(ditto[0].value(1), mountPoint + QStringLiteral("/Applications/Install macOS Catalina.app"));
    EXPECT_EQ(QFileInfo(ditto[0].value(2)).path(), SystemPaths::unmap(SystemPaths::downloads()));
    EXPECT_EQ(hdiutil[2], (QStringList{"hdiutil", "detach", mountPoint, "-force"}));
    // Each package part passed the signature check before the image was made.
    QStringList checked;
    // pkgutil's second argument is the file it checked. Only the three .pkg parts are checked, not
    // the plist or the distribution, and in an order that differs from the download order.
    for (const QStringList &c : callsOf(QStringLiteral("pkgutil")))
        checked.append(QFileInfo(c.value(2)).fileName());
    EXPECT_EQ(checked, (QStringList{"InstallAssistantAuto.pkg", "InstallESDDmg.pkg", "RecoveryHDMetaDmg.pkg"}));
    expectPasswordNowhere();
    // After the catalog's reading, the parts were fetched once each in
    // catalog order, the distribution last.
    QStringList requests = server.requests().filter(QStringLiteral("/061-86291/"));
    requests = requests.mid(requests.indexOf(QRegularExpression(QStringLiteral(".*InstallAssistantAuto.pkg"))));
    QStringList names;
    for (const QString &request : requests)
        names.append(request.section(QLatin1Char('/'), -1));
    EXPECT_EQ(names, (QStringList{"InstallAssistantAuto.pkg", "RecoveryHDMetaDmg.pkg", "InstallESDDmg.pkg",
                                  "InstallInfo.plist", "061-86291.English.dist"}));
    // The last notification announces the saved app.
    ASSERT_FALSE(center.requests().isEmpty());
    EXPECT_EQ(center.requests().last().body, QStringLiteral("Saved to Downloads."));
}

TEST_F(LegacyAssemblyTest, SavedPasswordFirstAndTheAdministratorPromptWhenSudoRefusesIt)
{
    // A saved password, and whether the administrator prompt has to follow sudo.
    struct Case {
        const char *name;
        QString saved;
        bool prompted;
    };
    const Case cases[] = {
        {"the saved password", QString::fromLatin1(kAdminPassword), false},
        {"a wrong saved password", QStringLiteral("not-it"), true},
    };
    // Each case clears calls, callbacks and the destination so the second run starts like the
    // first, with the same manager, server and catalog entry.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeychainHelper::saveAdminPassword(c.saved);
        ASSERT_EQ(KeychainHelper::getAdminPassword(), c.saved);
        world.clearCalls();
        callbacks.clear();
        QDir(downloaded()).removeRecursively();
        manager->startDownload(catalina);
        expectCompleted();
        const QList<QStringList> sudo = callsOf(QStringLiteral("sudo"));
        // sudo runs once with the saved password: -S reads it from standard input and -k ignores
        // cached credentials.
        ASSERT_EQ(sudo.size(), 1);
        EXPECT_EQ(sudo[0].mid(0, 5), (QStringList{"sudo", "-S", "-k", "/usr/sbin/installer", "-pkg"}));
        // The prompt appears only after sudo refused the saved password.
        EXPECT_EQ(callsOf(QStringLiteral("osascript")).size(), c.prompted ? 1 : 0);
        // The installer runs once either way, through sudo or through the prompt.
        EXPECT_EQ(callsOf(QStringLiteral("installer")).size(), 1);
        // The password that worked stays; one sudo refused is not replaced.
        EXPECT_EQ(KeychainHelper::getAdminPassword(), c.saved);
        expectPasswordNowhere();
        // The finished row has to leave before the next case starts a download with the same id.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(catalina.id()); }, 6000));
    }
}

TEST_F(LegacyAssemblyTest, ACancelAtEachCheckpointLeavesNothingBehind)
{
    struct Case {
        const char *name;
        QStringList hold; // tool and the beginning of its arguments
        QString saved;    // keychain password
        QStringList expectedTools;
    };
    // expectedTools lists each command seen apart from pkgutil. A cancel while create is held
    // leaves no image to detach, while every later checkpoint still ends with a detach.
    const Case cases[] = {
        {"while the parts' signatures are checked", {"pkgutil"}, QString(), {}},
        {"while the image is created", {"hdiutil", "create"}, QString(), {"hdiutil create"}},
        {"while it is attached", {"hdiutil", "attach"}, QString(), {"hdiutil create", "hdiutil attach", "hdiutil detach"}},
        {"while sudo refuses the saved password", {"sudo"}, QStringLiteral("not-it"),
         {"hdiutil create", "hdiutil attach", "sudo -S", "hdiutil detach"}},
        {"while the installer runs", {"installer"}, QString(),
         {"hdiutil create", "hdiutil attach", "osascript -e", "installer -pkg", "hdiutil detach"}},
    };
    // A single quote in the title reaches hdiutil as part of the volume name.
    catalina.title = QStringLiteral("OS X Rock's Catalina");
    // Each case holds one tool, starts the run, waits until that tool is held, cancels and waits
    // for the row to go, then releases the held process.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeychainHelper::clearAdminPassword();
        if (!c.saved.isEmpty())
            KeychainHelper::saveAdminPassword(c.saved);
        world.clearCalls();
        callbacks.clear();
        center.clear();
        // Becomes for example "hold hdiutil attach": the tool and the start of the arguments to
        // stop at.
        QStringList hold{QStringLiteral("hold")};
        hold += c.hold;
        ASSERT_EQ(world.macsim(hold).exitCode, 0);
        manager->startDownload(catalina);
        ASSERT_TRUE(waitForHeld(qPrintable(c.hold.first())));
        manager->cancel(catalina.id());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(catalina.id()); }, 5000));
        // Released only after the row is gone, so the held command ends once cancellation has
        // taken effect.
        ASSERT_EQ(world.macsim({"release", c.hold.first()}).exitCode, 0);
        EXPECT_TRUE(waitForCleanUp());
        // The command that was under way ended; nothing ran after the checkpoint but the detach.
        QStringList tools;
        // pkgutil runs in every case before any other tool, so it is left out of the sequence
        // compared.
        for (const QStringList &call : world.calls())
            if (call.value(0) != QLatin1String("pkgutil"))
                tools.append(call.mid(0, 2).join(' '));
        EXPECT_EQ(tools, c.expectedTools);
        if (!c.expectedTools.isEmpty()) {
            // Index 7 is the word after -volname; "OS X Rock's Catalina" arrives as "Install
            // Rock's Catalina", its quote intact.
            EXPECT_EQ(callsOf(QStringLiteral("hdiutil"), QStringLiteral("create")).value(0).value(7),
                      QStringLiteral("Install Rock's Catalina"));
        }
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_EQ(std::get<OperationError>(callbacks.first().second), URLError::make(URLError::cancelled));
        // After another 100 ms there is still one callback, so no late second completion follows
        // the cancel.
        QTest::qWait(100);
        EXPECT_EQ(callbacks.size(), 1);
        // A cancelled run sends no notification and leaves no app at the destination.
        EXPECT_TRUE(center.requests().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(downloaded()));
    }
}

TEST_F(LegacyAssemblyTest, EachFailureGivesItsTextAndCleansUp)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString message; // the whole text, or its beginning when `exact` is false
        bool exact = true;
        std::function<void()> during = {}; // once the download has started
    };
    QString unsignedPart;
    const QString earlier = downloaded() + QStringLiteral("/Contents/earlier");
    // The product's folder in the served tree, where the parts and the distribution lie.
    const QString served = tree.path() + QStringLiteral("/content/downloads/06/061-86291/");
    QFile distributionFile(served + QStringLiteral("061-86291.English.dist"));
    ASSERT_TRUE(distributionFile.open(QIODevice::ReadOnly));
    // The original distribution is read once so each case can put it back.
    const QByteArray distribution = distributionFile.readAll();
    distributionFile.close();
    ASSERT_TRUE(distribution.contains(">InstallAssistantAuto.pkg</pkg-ref>"));
    // The distribution served names `reference` as the package to install.
    const auto serveDistribution = [&](const QByteArray &reference) {
        QFile f(served + QStringLiteral("061-86291.English.dist"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(distribution).replace(">InstallAssistantAuto.pkg</pkg-ref>", ">" + reference + "</pkg-ref>"));
    };
    // A package the simulated Mac's installer would install, but with no
    // signature of Apple's.
    const auto developerPackage = [&](const QString &file) {
        // Written over the given path so that file fails the Apple signature check while still
        // being installable.
        world.macsim({"make-package", file, "--installer", "catalina", "--size", "700000", "--signature", "developer"});
    };
    // Where a tool fails, the expected text is a sentence for the step followed by the tool's
    // message on its own line.
    const Case cases[] = {
        {"hdiutil create fails",
         [&] { world.macsim({"fail", "--message", "hdiutil: create failed - No space left on device", "hdiutil", "create"}); },
         QStringLiteral("Could not create a disk image to build the installer on.\nhdiutil: create failed - No space left "
                        "on device\n")},
        {"hdiutil attach fails",
         [&] { world.macsim({"fail", "--message", "hdiutil: attach failed - Resource busy", "hdiutil", "attach"}); },
         QStringLiteral("Could not prepare the disk image to build the installer on.\nhdiutil: attach failed - Resource "
                        "busy\n")},
        // osascript's own text, which no sentence of the table explains.
        {"the administrator prompt is cancelled", [&] { world.macsim({"admin-prompt", "cancel"}); },
         QStringLiteral("Operation failed: 0:"), false},
        {"the installer puts no application into the image",
         [&] { world.macsim({"fail", "--status", "0", "--message", "installer: nothing", "installer"}); },
         QStringLiteral("The installer ran, but no Install macOS app was found afterward.")},
        {"the copy fails",
         [&] {
             // This case also creates an earlier app at the destination, to show a failed copy
             // leaves it in place.
             world.macsim({"fail", "--message", "ditto: No space left on device", "ditto"});
             QDir().mkpath(QFileInfo(earlier).path());
             QFile f(earlier);
             f.open(QIODevice::WriteOnly);
         },
         QStringLiteral("Could not copy the finished installer to its destination.\nditto: No space left on device\n")},
        {"the distribution file is gone when the assembly looks for it",
         [&] { world.macsim({"hold", "pkgutil"}); },
         QStringLiteral("Downloaded installer files were incomplete."), true,
         [&] {
             // With pkgutil held, the distribution is deleted from the working folder and pkgutil
             // released, so the assembly finds its files incomplete.
             ASSERT_TRUE(waitForHeld("pkgutil"));
             ASSERT_EQ(workingFolders().size(), 1);
             ASSERT_TRUE(QFile::remove(SystemPaths::temporaryDirectory() + QLatin1Char('/') + workingFolders().first()
                                       + QStringLiteral("/061-86291.English.dist")));
             world.macsim({"release", "pkgutil"});
         }},
        {"a part the distribution installs is not signed by Apple and has another name",
         [&] {
             // The plist part is replaced by an installable developer package and named in the
             // distribution, so the check reaches it under a name that is no .pkg.
             developerPackage(served + QStringLiteral("InstallInfo.plist"));
             serveDistribution("InstallInfo.plist");
         },
         QStringLiteral("The installer part InstallInfo.plist isn't signed by Apple, so it wasn't installed.")},
        {"the distribution names a package outside the downloaded parts",
         [&] {
             // The package is put beside the working folders, and the reference reaches it through
             // an encoded "../".
             developerPackage(SystemPaths::temporaryDirectory() + QStringLiteral("/Elsewhere.pkg"));
             serveDistribution("#..%2FElsewhere.pkg");
         },
         QStringLiteral("The installer part #..%2FElsewhere.pkg isn't one of the downloaded files, so it wasn't installed.")},
        {"the distribution file is no well-formed document",
         [&] { serveDistribution("InstallAssistantAuto.pkg</pkg-ref></installer-gui-script><pkg-ref>"); },
         QStringLiteral("The installer's distribution file couldn't be read, so nothing was installed.")},
        {"a part is not signed by Apple",
         [&] {
             const QString part = tree.path() + QStringLiteral("/content/downloads/06/061-86291/InstallESDDmg.pkg");
             world.macsim({"make-package", part, "--installer", "catalina", "--size", "700000", "--signature", "developer"});
         },
         QStringLiteral("The installer part InstallESDDmg.pkg isn't signed by Apple, so it wasn't installed.")},
    };
    // Every iteration clears failures, approves the prompt, clears calls and restores the
    // distribution before the case arranges its own state.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world.macsim({"clear-failures"});
        world.macsim({"admin-prompt", "approve"});
        world.clearCalls();
        callbacks.clear();
        serveDistribution("InstallAssistantAuto.pkg");
        c.arrange();
        manager->startDownload(catalina);
        if (c.during)
            c.during();
        // Exact cases match the whole status; the cancelled prompt is matched by its beginning
        // plus osascript's own cancel text.
        if (c.exact) {
            ASSERT_TRUE(waitForStatus(catalina.id(), QStringLiteral("Failed: ") + c.message));
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return status(catalina.id()).startsWith(QStringLiteral("Failed: ")); }, 60000));
            EXPECT_TRUE(status(catalina.id()).startsWith(QStringLiteral("Failed: ") + c.message))
                << status(catalina.id()).toStdString();
            EXPECT_TRUE(status(catalina.id()).contains(QStringLiteral("execution error: User canceled. (-128)")));
        }
        ASSERT_EQ(callbacks.size(), 1);
        // The error carries code 30 and as its text the status after "Failed: ", which is 8
        // characters long.
        EXPECT_EQ(std::get<OperationError>(callbacks.first().second),
                  (OperationError{QStringLiteral("com.orvanta.fernolith"), 30, status(catalina.id()).mid(8)}));
        EXPECT_TRUE(waitForCleanUp());
        // The destination exists exactly when the earlier marker does: only in the copy case,
        // where the earlier app is left whole.
        EXPECT_EQ(QFileInfo::exists(downloaded()), QFileInfo::exists(earlier));
        // A failed row stays among the active downloads until cancelled, so it is removed before
        // the next case.
        manager->cancel(catalina.id());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(catalina.id()); }, 5000));
    }
    // The earlier copy survived the failed copy.
    EXPECT_TRUE(QFileInfo(earlier).isFile());
    // An unsigned part never reached the installer.
    EXPECT_TRUE(callsOf(QStringLiteral("hdiutil")).isEmpty());
    // world.calls() is cleared at the start of each iteration, so these two checks see only the
    // last case's run.
    EXPECT_TRUE(callsOf(QStringLiteral("installer")).isEmpty());
}

// Parts from a throttled server: a part can be cut short, refused or
// cancelled while it downloads.
class LegacyPartsTest : public LegacyAssemblyTest
{
protected:
    // A copy of the Catalina entry whose distribution and parts come from the throttled server,
    // with size set to the parts' sum, 2,400,000 bytes for a and b.
    CatalogInstaller slowEntry(const QList<CatalogPackageComponent> &parts, const QString &distribution)
    {
        CatalogInstaller i = catalina;
        i.url = slow.url(distribution);
        i.legacyComponents = parts;
        i.size = 0;
        for (const CatalogPackageComponent &p : parts)
            i.size += p.size;
        return i;
    }
    DownloadServer slow{200};
};

TEST_F(LegacyPartsTest, PartsCannotPauseAndFailOrCancelTheWholeDownload)
{
    ASSERT_TRUE(slow.isRunning());
    slow.addFile(QStringLiteral("slow/a.pkg"), 400'000);
    slow.addFile(QStringLiteral("slow/b.pkg"), 2'000'000);
    slow.addFile(QStringLiteral("d.dist"), 100);
    const CatalogPackageComponent a{slow.url(QStringLiteral("slow/a.pkg")), 400'000};
    const CatalogPackageComponent b{slow.url(QStringLiteral("slow/b.pkg")), 2'000'000};

    // Cancelled during the second part: the working folder goes with the parts in it.
    const CatalogInstaller two = slowEntry({a, b}, QStringLiteral("d.dist"));
    manager->startDownload(two);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return history.value(two.id()).statuses.contains(QStringLiteral("Downloading installer part 2 of 3..."));
    }, 30000));
    ASSERT_EQ(workingFolders().size(), 1);
    const QString folder = SystemPaths::temporaryDirectory() + QLatin1Char('/') + workingFolders().first();
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/a.pkg")).isFile());
    // Pause has no effect on an assembled download: the row is not paused and still shows part 2.
    manager->pause(two.id());
    QTest::qWait(300);
    EXPECT_FALSE(manager->activeDownloads().value(two.id()).isPaused);
    EXPECT_TRUE(status(two.id()).startsWith(QStringLiteral("Part 2 of 3 — Downloading: "))
                || status(two.id()) == QStringLiteral("Downloading installer part 2 of 3..."))
        << status(two.id()).toStdString();
    manager->cancel(two.id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(two.id()); }, 5000));
    // Cancelling removes the working folder together with a.pkg, which had already finished
    // downloading.
    EXPECT_FALSE(QFileInfo::exists(folder));
    // So far the only callback is the cancellation.
    EXPECT_EQ(callbacks.size(), 1);

    // A part shorter than the catalog says, and a part the server refuses.
    struct Case {
        const char *name;
        CatalogPackageComponent part;
        QString message;
    };
    // The short case claims one byte more than the 400000 served, and the message gives both
    // counts; the missing case gets HTTP 404.
    const Case cases[] = {
        {"short", {slow.url(QStringLiteral("slow/a.pkg")), 400'001},
         QStringLiteral("An installer part ended early (400000 of 400001 bytes). Try again.")},
        {"missing", {slow.url(QStringLiteral("slow/none.pkg")), 10},
         QStringLiteral("Apple's server responded with HTTP 404. Try again later or refresh the catalog.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CatalogInstaller i = slowEntry({c.part}, QStringLiteral("d.dist"));
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Failed: ") + c.message));
        // A failed part leaves no working folder behind.
        EXPECT_TRUE(workingFolders().isEmpty());
        manager->cancel(i.id());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(i.id()); }, 5000));
    }
    // No tool ran at all in this test, pkgutil included, since no run got past its parts.
    EXPECT_TRUE(world.calls().isEmpty());

    // No working folder can be made where a file stands for the temporary folder.
    const QString temporary = SystemPaths::temporaryDirectory();
    // The temporary directory is moved aside and a plain file takes its path, so no working folder
    // can be created under it.
    ASSERT_TRUE(QDir().rename(temporary, temporary + QStringLiteral(".aside")));
    {
        QFile blocker(temporary);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const CatalogInstaller blocked = slowEntry({a}, QStringLiteral("d.dist"));
    manager->startDownload(blocked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status(blocked.id()).startsWith(QStringLiteral("Failed: ")); }, 10000));
    EXPECT_TRUE(status(blocked.id()).startsWith(QStringLiteral("Failed: Could not create a working folder: ")))
        << status(blocked.id()).toStdString();
    // The file is removed and the real directory moved back.
    QFile::remove(temporary);
    ASSERT_TRUE(QDir().rename(temporary + QStringLiteral(".aside"), temporary));
    // a.pkg was served twice, once in the cancelled two-part run and once in the short case, so
    // the blocked run failed before requesting it.
    EXPECT_EQ(slow.requestsFor(QStringLiteral("/slow/a.pkg")).size(), 2);
}

} // namespace
