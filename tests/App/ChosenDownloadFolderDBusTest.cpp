// The download folder as a user sets it: Settings › Downloads › Change…
// picks a folder on the simulated Mac's Backup volume, and a download from
// the simulated Mac's own catalog (lighttpd on 127.0.0.1) is measured on
// that volume and saved there, an older installer assembled from parts
// lands there too, and the next scan lists it.
#include "App/MainWindowViewsSetup.h"
#include "App/PreferencesView.h"
#include "Catalog/CatalogManager.h"
#include "Catalog/DownloadManager.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Views/Main/ContentView.h"
#include "Views/Main/ContentViewState.h"
#include "Views/Main/MainWindowViews.h"
#include "support/AppStateFixture.h"
#include "support/LighttpdServer.h"
#include "support/QtPrinters.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>

namespace {

namespace Keys = AppSettings::Keys;

class ChosenDownloadFolderTest : public AppStateFixture
{
protected:
    void SetUp() override
    {
        prepareWorld("0");
        ASSERT_TRUE(tree.isValid());
        ASSERT_TRUE(server.isRunning());
        const auto made = world.macsim({QStringLiteral("make-catalog"), tree.path(), QStringLiteral("--base"),
                                        server.baseURL()});
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        ASSERT_EQ(world.macsim({QStringLiteral("set-servers"), QStringLiteral("catalogServer"), server.baseURL(),
                                QStringLiteral("webDomain"), QStringLiteral("127.0.0.1")})
                      .exitCode,
                  0);
        AppleServers::setCurrent(std::nullopt);
        for (const char *name : {"SUDO_UID", "SUDO_USER", "SUDO_COMMAND"})
            qunsetenv(name);
        // The package stays where it was saved.
        UserDefaults::standard().setBool(Keys::autoInstallAfterDownload, false);
        MainWindowViews::clear();
        registerMainWindowViews();
    }
    void TearDown() override
    {
        DownloadManager &downloads = DownloadManager::shared();
        for (const QString &id : downloads.activeDownloads().keys())
            downloads.cancel(id);
        Dispatch::waitForGlobalIdle();
        QTest::qWait(50);
        downloads.setVolumeReaders(DownloadManager::systemVolumeReaders());
        window.reset();
        state.reset();
        MainWindowViews::clear();
        restorePlatform();
        AppleServers::setCurrent(std::nullopt);
    }

    std::optional<CatalogInstaller> catalogEntry(bool legacy)
    {
        CatalogManager catalog;
        std::optional<OperationResult<CatalogManager::Installers>> result;
        catalog.installers(CatalogType::publicRelease, true, [&](OperationResult<CatalogManager::Installers> r) {
            result = std::move(r);
        });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 30000) || !*result)
            return std::nullopt;
        for (const CatalogInstaller &i : **result)
            if (i.isLegacy == legacy && (legacy || i.title == QLatin1String("macOS Sonoma")))
                return i;
        return std::nullopt;
    }

    // Downloads the entry with the Download button's request and waits until
    // its row has gone; the last status it showed.
    QString download(const CatalogInstaller &entry)
    {
        DownloadManager &downloads = DownloadManager::shared();
        QString last;
        const auto watch = QObject::connect(&downloads, &DownloadManager::activeDownloadsChanged, state.get(), [&] {
            const auto found = downloads.activeDownloads().constFind(entry.id());
            if (found != downloads.activeDownloads().constEnd())
                last = found->statusMessage;
        });
        downloads.startDownload(entry, std::nullopt);
        const bool ended = QTest::qWaitFor(
            [&] { return !last.isEmpty() && !downloads.activeDownloads().contains(entry.id()); }, 90000);
        QObject::disconnect(watch);
        EXPECT_TRUE(ended) << last.toStdString();
        return last;
    }

    QTemporaryDir tree;
    LighttpdServer server{tree.path()};
    std::unique_ptr<QMainWindow> window;
};

TEST_F(ChosenDownloadFolderTest, DownloadsLandInTheFolderChosenInSettings)
{
    const QString chosenMac = QStringLiteral("/Volumes/Backup/Installers");
    const QString chosen = world.path(chosenMac);
    ASSERT_TRUE(QDir().mkpath(chosen));
    startState(false);
    window.reset(ContentView::makeMainWindow(state.get()));
    auto *content = qobject_cast<ContentView *>(window->centralWidget());
    ASSERT_NE(content, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // Settings › Downloads › Change… and the folder panel's answer.
    content->viewState()->setShowingPreferences(true);
    QDialog *sheet = content->preferencesSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    auto *settings = sheet->findChild<PreferencesView *>();
    ASSERT_NE(settings, nullptr);
    settings->selectTab(PreferencesTab::downloads);
    QTest::qWait(20);
    auto *change = settings->findChild<QWidget *>(QStringLiteral("downloadFolderChange"));
    ASSERT_NE(change, nullptr);
    scripted->panelAnswers.push_back({chosen});
    QTest::mouseClick(change, Qt::LeftButton);
    EXPECT_EQ(UserDefaults::standard().string(Keys::downloadPath), std::optional<QString>(chosenMac));
    content->viewState()->setShowingPreferences(false);

    // On a Mac the Backup volume is a volume of its own: the destination
    // is measured apart from the startup disk.
    const QString backup = world.path(QStringLiteral("/Volumes/Backup"));
    QMutex lock;
    QStringList measured;
    const DownloadManager::VolumeReaders system = DownloadManager::systemVolumeReaders();
    DownloadManager::VolumeReaders readers;
    readers.availableCapacity = [&, system](const QString &folder) {
        QMutexLocker locker(&lock);
        measured.append(folder);
        return system.availableCapacity(folder);
    };
    readers.volumeIdentifier = [&, system](const QString &folder) -> std::optional<quint64> {
        if (folder == backup || folder.startsWith(backup + QLatin1Char('/')))
            return 1;
        return system.volumeIdentifier(folder).value_or(0) + 2;
    };
    DownloadManager::shared().setVolumeReaders(readers);

    const auto package = catalogEntry(false);
    ASSERT_TRUE(package);
    EXPECT_EQ(download(*package), QStringLiteral("Download completed"));
    const QString saved = chosen + QStringLiteral("/Install macOS Sonoma 14.8.1 (23J30).pkg");
    EXPECT_TRUE(QFileInfo(saved).isFile()) << QDir(chosen).entryList().join(QLatin1Char(',')).toStdString();
    {
        QMutexLocker locker(&lock);
        EXPECT_TRUE(measured.contains(chosen)) << measured.join(QLatin1Char(',')).toStdString();
        for (const QString &folder : measured)
            EXPECT_TRUE(folder.startsWith(world.root() + QLatin1Char('/'))) << folder.toStdString();
    }

    const auto older = catalogEntry(true);
    ASSERT_TRUE(older);
    const QString app = chosen + QStringLiteral("/Install macOS Catalina.app");
    EXPECT_EQ(download(*older), QStringLiteral("Download completed"));
    EXPECT_TRUE(QFileInfo(app + QStringLiteral("/Contents/Info.plist")).isFile());
    // No half-made copy is left beside it.
    EXPECT_EQ(QDir(chosen).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("Install macOS Catalina.app"),
                           QStringLiteral("Install macOS Sonoma 14.8.1 (23J30).pkg")}));

    // The next scan lists it, from the folder the Settings row names.
    state->scanForInstallers(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isScanning(); }, 30000));
    bool listed = false;
    for (const InstallerApp &installer : state->installers())
        listed = listed || QDir::cleanPath(installer.path()) == app;
    EXPECT_TRUE(listed);
}

} // namespace
