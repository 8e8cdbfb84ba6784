// The application state on a simulated Mac, with a real event loop and the
// simulated Mac's tools as real processes.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/Utilities.h"
#include "support/MacWorld.h"
#include "support/OffMain.h"

#include "Platform/Dispatch.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <thread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool copyTree(const QString &from, const QString &to)
{
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-R"), from, to}) == 0;
}

QStringList names(const QList<InstallerApp> &installers)
{
    QStringList out;
    for (const InstallerApp &i : installers)
        out.append(i.name());
    return out;
}

class AppStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        UserDefaults::standard().clear();
        // Not the first launch, unless a test says so.
        UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        scripted = std::make_shared<ModalAlert::ScriptedPresenter>();
        ModalAlert::setCurrent(scripted);
    }
    void TearDown() override { ModalAlert::setCurrent(nullptr); }

    // A state whose start-up scan and drive refresh have both finished.
    std::unique_ptr<AppState> startedState()
    {
        auto state = std::make_unique<AppState>();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !state->installers().isEmpty() && !state->isScanning()
                                                 && !state->isLoadingDisks() && !state->availableDisks().isEmpty(); },
                                    30000));
        EXPECT_TRUE(waitPastDelayedSteps(150)); // the selection fix-up after the drive list
        return state;
    }

    static std::optional<DiskInfo> diskNamed(const AppState &state, const QString &name)
    {
        for (const DiskInfo &d : state.availableDisks())
            if (d.volumeName == name)
                return d;
        return std::nullopt;
    }

    MacWorld world;
    std::shared_ptr<ModalAlert::ScriptedPresenter> scripted;
};

} // namespace

TEST_F(AppStateTest, StartUpScansSilentlyAndSelectsTheNewestInstaller)
{
    auto state = startedState();
    ASSERT_EQ(state->installers().size(), 4);
    // Newest first.
    EXPECT_TRUE(state->installers().first().name().contains(QStringLiteral("Sonoma")));
    EXPECT_TRUE(state->installers().last().name().contains(QStringLiteral("Mountain Lion")));
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_EQ(*state->selectedInstaller(), state->installers().first());
    EXPECT_EQ(state->scanResults(), QStringLiteral("Found 4 installers"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return state->scanResults().isEmpty(); }, 5000));
    EXPECT_TRUE(diskNamed(*state, QStringLiteral("USB Stick")).has_value());
    EXPECT_FALSE(state->showFirstLaunchKeychain());
    EXPECT_FALSE(state->isShowingAlert());
}

TEST_F(AppStateTest, FirstLaunchOffersTheKeychainOnce)
{
    UserDefaults::standard().removeObject(AppSettings::Keys::hasShownKeychainPrompt);
    {
        AppState state;
        EXPECT_FALSE(state.showFirstLaunchKeychain());
        ASSERT_TRUE(QTest::qWaitFor([&] { return state.showFirstLaunchKeychain(); }, 5000));
        EXPECT_TRUE(UserDefaults::standard().boolForKey(AppSettings::Keys::hasShownKeychainPrompt));
        QTest::qWait(200);
    }
    AppState again;
    QTest::qWait(1300);
    EXPECT_FALSE(again.showFirstLaunchKeychain());
}

TEST_F(AppStateTest, ScanDepthsFoldersAndDuplicates)
{
    // An added folder is searched with its immediate sub-folders only; a
    // sub-folder of /Applications is not searched.
    const QString added = world.path(QStringLiteral("/Users/Shared/Installers"));
    ASSERT_TRUE(QDir().mkpath(added + QStringLiteral("/one/two")));
    const QString catalina = world.path(QStringLiteral("/Applications/Install macOS Catalina.app"));
    ASSERT_TRUE(copyTree(catalina, added + QStringLiteral("/one/Install macOS Catalina Copy.app")));
    ASSERT_TRUE(copyTree(catalina, added + QStringLiteral("/one/two/Install macOS Catalina Deep.app")));
    ASSERT_TRUE(QDir().mkpath(world.path(QStringLiteral("/Applications/Utilities"))));
    ASSERT_TRUE(copyTree(catalina, world.path(QStringLiteral("/Applications/Utilities/Install macOS Catalina Nested.app"))));
    // A small first letter does not match the scan's name patterns.
    ASSERT_TRUE(copyTree(catalina, added + QStringLiteral("/install macOS lower.app")));
    // The same bundle through a symbolic link is listed once, as found first.
    ASSERT_TRUE(QFile::link(world.path(QStringLiteral("/Applications/Install macOS Sonoma.app")),
                            added + QStringLiteral("/Install macOS Sonoma Link.app")));
    // downloadPath naming /Applications does not scan it twice.
    UserDefaults::standard().setString(AppSettings::Keys::downloadPath, QStringLiteral("/Applications"));
    UserDefaults::standard().setStringArray(AppSettings::Keys::customInstallerFolders,
                                            {QStringLiteral("/Users/Shared/Installers")});

    auto state = startedState();
    const QStringList found = names(state->installers());
    EXPECT_EQ(state->installers().size(), 5) << found.join(QLatin1String(", ")).toStdString();
    int catalinas = 0, sonomas = 0;
    for (const InstallerApp &i : state->installers()) {
        if (i.path().endsWith(QLatin1String("Catalina Copy.app"))) {
            EXPECT_EQ(i.source(), InstallerSource::other);
        }
        EXPECT_FALSE(i.path().contains(QLatin1String("Deep")));
        EXPECT_FALSE(i.path().contains(QLatin1String("Nested")));
        EXPECT_FALSE(i.path().contains(QLatin1String("lower")));
        if (i.name().contains(QLatin1String("Catalina")))
            ++catalinas;
        if (i.name().contains(QLatin1String("Sonoma"))) {
            ++sonomas;
            EXPECT_EQ(i.source(), InstallerSource::applications);
        }
    }
    EXPECT_EQ(catalinas, 2);
    EXPECT_EQ(sonomas, 1);

    // Chosen by hand, the lower-case bundle is accepted and selected.
    state->addInstaller(QUrl::fromLocalFile(added + QStringLiteral("/install macOS lower.app")));
    ASSERT_TRUE(state->selectedInstaller().has_value());
    EXPECT_TRUE(state->selectedInstaller()->path().endsWith(QLatin1String("lower.app")));
    EXPECT_EQ(state->installers().size(), 6);
    // Added again: selected, not listed twice.
    state->addInstaller(QUrl::fromLocalFile(added + QStringLiteral("/install macOS lower.app")));
    EXPECT_EQ(state->installers().size(), 6);
}

TEST_F(AppStateTest, AnInstallerWhoseInfoPlistHoldsANulIsSkippedAndTheScanGoesOn)
{
    // Copies of a sample installer whose display name holds a NUL character,
    // in XML and in binary; they sort before the real installers.
    const QString elCapitan = world.path(QStringLiteral("/Applications/Install OS X El Capitan.app"));
    QFile original(elCapitan + QStringLiteral("/Contents/Info.plist"));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray xml = original.readAll();
    const QByteArray name("Install OS X El Capitan");
    const QByteArray nulName("Install OS X El\0Capitan", name.size());
    ASSERT_TRUE(xml.contains("<string>" + name + "</string>"));
    const auto info = Plist::parse(xml);
    ASSERT_TRUE(info.has_value());
    const QByteArray binary = Plist::serialize(*info, Plist::Format::Binary);
    ASSERT_TRUE(binary.contains(name));
    const QList<std::pair<QString, QByteArray>> crafted = {
        {QStringLiteral("Install macOS Aa Crafted XML.app"), QByteArray(xml).replace("<string>" + name, "<string>" + nulName)},
        {QStringLiteral("Install macOS Ab Crafted Binary.app"), QByteArray(binary).replace(name, nulName)},
    };
    for (const auto &[bundle, document] : crafted) {
        const QString path = world.path(QStringLiteral("/Applications/") + bundle);
        ASSERT_TRUE(copyTree(elCapitan, path));
        QFile file(path + QStringLiteral("/Contents/Info.plist"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(document), document.size());
    }

    Utilities::LogCapture log;
    auto state = startedState();
    EXPECT_EQ(names(state->installers()),
              (QStringList{QStringLiteral("Install macOS Sonoma"), QStringLiteral("Install macOS Catalina"),
                           QStringLiteral("Install OS X El Capitan"), QStringLiteral("Install OS X Mountain Lion")}));
    EXPECT_EQ(log.texts().count(QStringLiteral("Failed to load Info.plist")), 2);
    EXPECT_EQ(log.texts().count(QStringLiteral("Info.plist is unreadable: Malformed property list: "
                                               "a string holds a NUL character")),
              1);
    EXPECT_EQ(log.texts().count(QStringLiteral("Info.plist is unreadable: Malformed property list: "
                                               "the document holds a NUL character")),
              1);
}

TEST_F(AppStateTest, DestroyedWhileTheScanRuns)
{
    // An installer whose Info.plist is a named pipe holds the scan's worker
    // in its read until the test writes to it, so the state goes away while
    // the collection is in the middle of its work.
    const QString contents = world.path(QStringLiteral("/Applications/Install macOS Held.app/Contents"));
    ASSERT_TRUE(QDir().mkpath(contents));
    const QByteArray pipe = QFile::encodeName(contents + QStringLiteral("/Info.plist"));
    ASSERT_EQ(mkfifo(pipe.constData(), 0600), 0);

    auto state = std::make_unique<AppState>();
    // Opening the write end without waiting succeeds only once the worker
    // has opened the read end.
    int writer = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (writer = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK)) >= 0; },
                                30000));
    EXPECT_TRUE(state->isScanning());
    state.reset();
    const QByteArray plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                             "<key>CFBundleDisplayName</key><string>Install macOS Held</string></dict></plist>";
    EXPECT_EQ(::write(writer, plist.constData(), size_t(plist.size())), plist.size());
    ::close(writer);
    ASSERT_TRUE(Dispatch::waitForGlobalIdle(30000));
    QTest::qWait(100); // the scan's result reaches the main thread and finds nothing

    // The process goes on; a new state scans the same folders to the end.
    ASSERT_EQ(::unlink(pipe.constData()), 0);
    auto again = startedState();
    EXPECT_TRUE(names(again->installers()).contains(QStringLiteral("Install macOS Sonoma")));
}

TEST_F(AppStateTest, HandPickedInstallersAndFolders)
{
    auto state = startedState();
    // Not an installer: the alert.
    const QString bogus = world.path(QStringLiteral("/Applications/Calculator.app"));
    ASSERT_TRUE(QDir().mkpath(bogus));
    state->addInstaller(QUrl::fromLocalFile(bogus));
    EXPECT_TRUE(state->isShowingAlert());
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Invalid Installer"));
    EXPECT_EQ(state->alertMessage(), QStringLiteral("The selected application doesn't appear to be a valid macOS installer."));

    // A package, extension in capitals, goes to the install confirmation.
    state->addInstaller(QUrl::fromLocalFile(world.path(QStringLiteral("/Users/Shared/InstallAssistant.PKG"))));
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Install Package"));
    ASSERT_TRUE(state->alertSecondaryButton().has_value());
    EXPECT_EQ(state->alertPrimaryButton().title, QStringLiteral("Install Now"));
    // The one-button form afterwards has no second button.
    state->showAlert(QStringLiteral("T"), QStringLiteral("M"));
    EXPECT_FALSE(state->alertSecondaryButton().has_value());
    EXPECT_EQ(state->alertPrimaryButton().title, QStringLiteral("OK"));

    // Folders: added once each, removed with every duplicate.
    const QString folder = world.path(QStringLiteral("/Users/Shared"));
    scripted->panelAnswers = {{folder, folder}, {folder}};
    state->addInstallerFolders();
    state->addInstallerFolders();
    EXPECT_EQ(UserDefaults::standard().stringArray(AppSettings::Keys::customInstallerFolders),
              QStringList{QStringLiteral("/Users/Shared")});
    ASSERT_EQ(scripted->panelsShown.size(), 2);
    EXPECT_EQ(scripted->panelsShown.first().title, QStringLiteral("Add Installer Folders"));
    UserDefaults::standard().setStringArray(AppSettings::Keys::customInstallerFolders,
                                            {QStringLiteral("/a"), QStringLiteral("/Users/Shared"), QStringLiteral("/a")});
    state->removeInstallerFolder(QStringLiteral("/a"));
    EXPECT_EQ(UserDefaults::standard().stringArray(AppSettings::Keys::customInstallerFolders),
              QStringList{QStringLiteral("/Users/Shared")});

    EXPECT_EQ(AppState::installerSource(QUrl::fromLocalFile(world.path(QStringLiteral("/Applications/X.app")))),
              InstallerSource::applications);
    EXPECT_EQ(AppState::installerSource(QUrl::fromLocalFile(SystemPaths::downloads() + QStringLiteral("/X.app"))),
              InstallerSource::downloads);
    EXPECT_EQ(AppState::installerSource(QUrl::fromLocalFile(world.path(QStringLiteral("/Users/Shared/X.app")))),
              InstallerSource::other);
    QTest::qWait(200);
}

TEST_F(AppStateTest, SelectionAfterAScan)
{
    auto state = startedState();
    const QList<InstallerApp> list = state->installers();
    ASSERT_GE(list.size(), 3);
    const InstallerApp &second = list.at(1);
    const InstallerApp &third = list.at(2);

    // A pending build wins over a pending name; both are cleared.
    state->pendingInstallerBuild = third.buildNumber();
    state->pendingInstallerSelection = second.name();
    state->restoreSelection(list, std::nullopt);
    EXPECT_EQ(state->selectedInstaller()->url(), third.url());
    EXPECT_FALSE(state->pendingInstallerBuild.has_value());
    EXPECT_FALSE(state->pendingInstallerSelection.has_value());

    // By path or name when no build matches.
    state->pendingInstallerBuild = QStringLiteral("NOSUCHBUILD");
    state->pendingInstallerSelection = second.name();
    state->restoreSelection(list, std::nullopt);
    EXPECT_EQ(state->selectedInstaller()->url(), second.url());

    // Nothing found: the selection stays.
    state->pendingInstallerSelection = QStringLiteral("Nothing like it");
    state->restoreSelection(list, std::nullopt);
    EXPECT_EQ(state->selectedInstaller()->url(), second.url());

    // Previous path kept; an empty list keeps the old selection.
    state->restoreSelection(list, second.url().path());
    EXPECT_EQ(state->selectedInstaller()->url(), second.url());
    state->restoreSelection({}, second.url().path());
    EXPECT_EQ(state->selectedInstaller()->url(), second.url());
    state->restoreSelection(list, QStringLiteral("/gone.app"));
    EXPECT_EQ(state->selectedInstaller()->url(), list.first().url());

    // A visible scan runs on the current task, shows no result text and
    // resets the task afterwards.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->scanResults().isEmpty(); }, 5000));
    bool wasActive = false;
    QObject::connect(state->progressManager(), &ProgressManager::isActiveChanged, state.get(),
                     [&] { wasActive = wasActive || state->progressManager()->isActive(); });
    state->scanForInstallers(false);
    EXPECT_TRUE(state->isScanning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning(); }, 30000));
    QTest::qWait(50);
    EXPECT_TRUE(wasActive);
    EXPECT_FALSE(state->progressManager()->isActive());
    EXPECT_TRUE(state->scanResults().isEmpty());
}

TEST_F(AppStateTest, DriveSelectionOrderRefreshAndEject)
{
    const QString second = world.addDisk({QStringLiteral("--size"), QStringLiteral("32G"), QStringLiteral("--volume"),
                                          QStringLiteral("Second Stick")});
    ASSERT_FALSE(second.isEmpty());
    auto state = startedState();
    const auto a = diskNamed(*state, QStringLiteral("USB Stick"));
    const auto b = diskNamed(*state, QStringLiteral("Second Stick"));
    ASSERT_TRUE(a && b);

    state->toggleDiskSelection(*b);
    state->toggleDiskSelection(*a);
    ASSERT_EQ(state->selectedDisks().size(), 2);
    EXPECT_EQ(state->selectedDisks().at(0), *b);
    EXPECT_EQ(*state->selectedDisk(), *b);

    // The order survives a refresh, with the fresh records.
    state->refreshDisks();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));
    ASSERT_TRUE(waitPastDelayedSteps(200)); // the selection fix-up after the list
    ASSERT_EQ(state->selectedDisks().size(), 2);
    EXPECT_EQ(state->selectedDisks().at(0), *b);
    EXPECT_NE(state->selectedDisks().at(0).id, b->id);

    // Picking B again leaves A.
    state->toggleDiskSelection(*b);
    EXPECT_EQ(state->selectedDisks(), QList<DiskInfo>{*a});
    EXPECT_EQ(*state->selectedDisk(), *a);
    EXPECT_TRUE(state->isDiskSelected(*a));
    EXPECT_FALSE(state->isDiskSelected(*b));

    // A successful eject takes the drive out of the selection at once.
    state->ejectDisk(*a);
    EXPECT_TRUE(state->isLoadingDisks());
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->selectedDisks().isEmpty(); }, 30000));
    EXPECT_FALSE(state->isShowingAlert());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));
    QTest::qWait(200);
    EXPECT_FALSE(diskNamed(*state, QStringLiteral("USB Stick")).has_value());

    // A failed eject shows the tool's whole output.
    DiskInfo missing = *b;
    missing.deviceIdentifier = QStringLiteral("disk99'x");
    state->ejectDisk(missing);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isShowingAlert(); }, 30000));
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Eject Error"));
    EXPECT_TRUE(state->alertMessage().startsWith(QStringLiteral("Failed to eject disk: ")));
    EXPECT_GT(state->alertMessage().size(), QStringLiteral("Failed to eject disk: ").size());
    // The quoted identifier reached diskutil as one argument.
    bool sawQuoted = false;
    for (const QStringList &call : world.calls())
        if (call.value(0) == QLatin1String("diskutil") && call.contains(QStringLiteral("disk99'x")))
            sawQuoted = true;
    EXPECT_TRUE(sawQuoted);
}

TEST_F(AppStateTest, ASelectionFollowsTheVolumeNotItsIdentifier)
{
    auto state = startedState();
    auto refresh = [&] {
        state->refreshDisks();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));
        ASSERT_TRUE(waitPastDelayedSteps(300)); // the selection fix-up after the list
        state->setShowAlert(false);
    };
    // Another drive put in its place gets the same identifier, as diskutil
    // hands out the lowest free number.
    auto replaceDrive = [&](const QString &disk, const QString &size) {
        ASSERT_EQ(world.macsim({QStringLiteral("remove-disk"), disk}).exitCode, 0);
        ASSERT_EQ(world.addDisk({QStringLiteral("--size"), size, QStringLiteral("--volume"), QStringLiteral("Alpha")}),
                  disk);
    };
    struct Case {
        const char *name;
        std::function<void(const QString &disk)> change;
        bool kept;
    };
    const Case cases[] = {
        {"still connected", [](const QString &) {}, true},
        {"renamed", [&](const QString &disk) {
             ASSERT_EQ(world.macsim({QStringLiteral("diskutil"), QStringLiteral("rename"), disk + QStringLiteral("s2"),
                                     QStringLiteral("Renamed")}).exitCode, 0);
         }, false},
        {"another drive of the same size and name", [&](const QString &disk) { replaceDrive(disk, QStringLiteral("16G")); },
         false},
        {"a smaller drive of the same name", [&](const QString &disk) { replaceDrive(disk, QStringLiteral("2G")); }, false},
    };
    for (const bool listed : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (listed ? " (picked)" : " (selected drive only)"));
            const QString disk = world.addDisk({QStringLiteral("--size"), QStringLiteral("16G"), QStringLiteral("--volume"),
                                                QStringLiteral("Alpha")});
            ASSERT_FALSE(disk.isEmpty());
            refresh();
            const auto alpha = diskNamed(*state, QStringLiteral("Alpha"));
            ASSERT_TRUE(alpha);
            ASSERT_FALSE(alpha->volumeUUID.isEmpty());
            state->setSelectedDisks(listed ? QList<DiskInfo>{*alpha} : QList<DiskInfo>{});
            state->setSelectedDisk(*alpha);

            c.change(disk);
            refresh();
            std::optional<DiskInfo> now;
            for (const DiskInfo &d : state->availableDisks())
                if (d.deviceIdentifier == alpha->deviceIdentifier)
                    now = d;
            ASSERT_TRUE(now);
            EXPECT_EQ(state->isDiskSelected(*now), c.kept);
            EXPECT_EQ(state->selectedDisk().has_value(), c.kept);
            EXPECT_EQ(state->selectedDisks().size(), listed && c.kept ? 1 : 0);
            if (c.kept) {
                EXPECT_NE(state->selectedDisk()->id, alpha->id) << "the fresh record";
            }

            state->setSelectedDisks({});
            state->setSelectedDisk(std::nullopt);
            ASSERT_EQ(world.macsim({QStringLiteral("remove-disk"), disk}).exitCode, 0);
            refresh();
        }
    }
}

TEST_F(AppStateTest, DiskListWithoutDrivesAndTheSelectionFixUp)
{
    auto state = startedState();
    const auto a = diskNamed(*state, QStringLiteral("USB Stick"));
    ASSERT_TRUE(a);
    state->toggleDiskSelection(*a);
    state->applyDiskList(QList<DiskInfo>{}, *a);
    EXPECT_TRUE(state->isShowingAlert());
    EXPECT_EQ(state->alertTitle(), QStringLiteral("No External Disks Found"));
    EXPECT_EQ(state->selectedDisks().size(), 1); // 0.1 s later
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->selectedDisks().isEmpty(); }, 2000));
    EXPECT_FALSE(state->selectedDisk().has_value());
    EXPECT_FALSE(state->isDiskSelected(*a));

    // A scan error keeps the list.
    state->applyDiskList(QList<DiskInfo>{*a}, std::nullopt);
    state->applyDiskList(DiskUtility::Error{QStringLiteral("boom")}, std::nullopt);
    EXPECT_EQ(state->alertTitle(), QStringLiteral("Disk Scan Error"));
    EXPECT_EQ(state->alertMessage(), QStringLiteral("Failed to detect external disks: boom"));
    EXPECT_EQ(state->availableDisks().size(), 1);
    QTest::qWait(200);
}

TEST_F(AppStateTest, FinishedDownloads)
{
    auto state = startedState();
    const QString app = world.path(QStringLiteral("/Applications/Install macOS Catalina.app"));
    struct Case {
        std::optional<QVariant> setting;
        bool acted;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {QVariant(false), false},
        {QVariant(QStringLiteral("NO")), true},
        {QVariant(qint64(0)), true},
    };
    for (const Case &c : cases) {
        if (c.setting)
            UserDefaults::standard().setValue(AppSettings::Keys::autoInstallAfterDownload, *c.setting);
        else
            UserDefaults::standard().removeObject(AppSettings::Keys::autoInstallAfterDownload);
        state->setSelectedInstaller(state->installers().first());
        DownloadManager::shared().onDownloadCompleted(QStringLiteral("id"), QUrl::fromLocalFile(app));
        if (c.acted) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return state->selectedInstaller()->path() == app; }, 30000));
        } else {
            QTest::qWait(300);
            EXPECT_NE(state->selectedInstaller()->path(), app);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning(); }, 30000));
    }
    // Errors and downloads arriving during a job change nothing.
    UserDefaults::standard().removeObject(AppSettings::Keys::autoInstallAfterDownload);
    state->setSelectedInstaller(state->installers().first());
    DownloadManager::shared().onDownloadCompleted(QStringLiteral("id"), OperationError{QStringLiteral("com.orvanta.fernolith"), 30, QStringLiteral("failed")});
    state->setIsInstallingPKG(true);
    DownloadManager::shared().onDownloadCompleted(QStringLiteral("id"), QUrl::fromLocalFile(app));
    QTest::qWait(300);
    EXPECT_FALSE(state->isScanning());
    EXPECT_EQ(*state->selectedInstaller(), state->installers().first());
    EXPECT_FALSE(state->pendingInstallerSelection.has_value());

    // Any other extension ("APP" counts as an application) goes to the package install.
    state->setIsInstallingPKG(false);
    DownloadManager::shared().onDownloadCompleted(
        QStringLiteral("id"), QUrl::fromLocalFile(world.path(QStringLiteral("/Users/Shared/Install macOS Sonoma 14.4 (23E214).pkg"))));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->progressManager()->operationType() == QLatin1String("pkg"); }, 5000));
}

TEST(AppStatePackageHints, FromTheFileName)
{
    struct Case {
        QString name;
        std::optional<QString> build;
        std::optional<QString> selection;
    };
    const Case cases[] = {
        {QStringLiteral("Install macOS Sonoma 14.4 (23E214)"), QStringLiteral("23E214"), QStringLiteral("Install macOS Sonoma")},
        {QStringLiteral("InstallAssistant"), std::nullopt, QStringLiteral("macOS")},
        {QStringLiteral("InstallAssistant 15.1"), std::nullopt, QStringLiteral("macOS")},
        {QStringLiteral("Something ( )"), std::nullopt, std::nullopt},
        {QStringLiteral("Tool)(x"), std::nullopt, std::nullopt},
        {QStringLiteral("Package (24A335)"), QStringLiteral("24A335"), std::nullopt},
    };
    for (const Case &c : cases) {
        const auto hints = AppState::packageHints(c.name);
        EXPECT_EQ(hints.build, c.build) << c.name.toStdString();
        EXPECT_EQ(hints.selection, c.selection) << c.name.toStdString();
    }
}

TEST_F(AppStateTest, CancelResetsFlagsAndRefreshesDrives)
{
    auto state = startedState();
    state->setIsCreatingISO(true);
    state->setIsInstallingPKG(true);
    state->setIsScanning(true);
    // A drive write still running keeps the USB flag up.
    ProgressManager *write = state->makeTask();
    write->setOperationType(QStringLiteral("usb"));
    write->start(QStringLiteral("Writing"), false, true);
    state->appendTask(write);
    state->setIsCreatingUSB(true);
    state->cancelCurrentOperation();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isCreatingISO(); }, 2000));
    EXPECT_FALSE(state->isInstallingPKG());
    EXPECT_FALSE(state->isScanning());
    EXPECT_TRUE(state->isCreatingUSB());
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isLoadingDisks(); }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isLoadingDisks(); }, 30000));

    // Without one it comes down.
    write->complete(true, QStringLiteral("done"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return write->isCompleted(); }, 2000));
    state->resetAfterCancel();
    EXPECT_FALSE(state->isCreatingUSB());
    QTest::qWait(700);
}

TEST_F(AppStateTest, TasksSheetsAndCurrentTaskLinks)
{
    auto state = startedState();
    ProgressManager *t = state->makeTask();
    state->appendTask(t);
    state->appendTask(t);
    ProgressManager *other = state->makeTask();
    state->appendTask(other);
    state->removeTask(t->id());
    EXPECT_EQ(state->activeTasks(), QList<ProgressManager *>{other});
    // The first-only form keeps later entries of the same task.
    state->appendTask(t);
    state->appendTask(t);
    state->removeFirstTask(t->id());
    EXPECT_EQ(state->activeTasks(), (QList<ProgressManager *>{other, t}));
    state->removeFirstTask(QUuid::createUuid());
    EXPECT_EQ(state->activeTasks(), (QList<ProgressManager *>{other, t}));
    state->removeTask(t->id());

    EXPECT_EQ(AppSheet::certificateHelp(std::nullopt).id(), QStringLiteral("certificateHelp-"));
    EXPECT_EQ(AppSheet::certificateHelp(state->installers().first()).id(),
              QStringLiteral("certificateHelp-") + state->installers().first().url().path());
    EXPECT_EQ(AppSheet::multiInstaller().id(), QStringLiteral("multiInstaller"));

    state->progressManager()->start(QStringLiteral("Working"), false);
    state->progressManager()->update(42.0, QStringLiteral("m"), QStringLiteral("Phase"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->progressPercentage() == 42.0; }, 2000));
    EXPECT_TRUE(state->showProgressIndicator());
    EXPECT_EQ(state->currentPhase(), QStringLiteral("Phase"));
    EXPECT_FALSE(state->isIndeterminateProgress());
}
