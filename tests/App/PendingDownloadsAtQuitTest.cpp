// Closing the window with a download running keeps it for the next launch.
// A program of its own: the process-wide download manager is made with the
// first application state, over this test's simulated Mac.
#include "App/FernolithApp.h"

#include "Catalog/CatalogWatcher.h"
#include "Catalog/DownloadManager.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/Gui/PlatformGui.h"
#include "Platform/Plist.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "support/DownloadServer.h"
#include "support/MacWorld.h"
#include "support/QtPrinters.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <climits>

TEST(PendingDownloadsAtQuit, ARunningDownloadIsKeptWhenTheWindowCloses)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    DownloadServer server;
    ASSERT_TRUE(server.isRunning());
    // The test's server stands in for Apple's.
    AppleServers servers = AppleServers::defaults();
    servers.webDomain = QStringLiteral("127.0.0.1");
    AppleServers::setCurrent(servers);
    UserDefaults::standard().clear();
    UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
    CatalogWatcher::shared().setFirstCheckDelay(INT_MAX);
    CatalogWatcher::shared().setCheckInterval(INT_MAX);

    auto app = std::make_unique<FernolithApp>();
    const QString file = DownloadManager::pendingDownloadsFileURL()->toLocalFile();
    ASSERT_TRUE(file.startsWith(world.root()));
    ASSERT_FALSE(QFile::exists(file));

    // A throttled download, still running when the window closes.
    server.addFile(QStringLiteral("slow/kept.pkg"), 4 * 1000 * 1000);
    CatalogInstaller installer;
    installer.title = QStringLiteral("macOS Kept");
    installer.version = QStringLiteral("15.1");
    installer.build = QStringLiteral("24B83");
    installer.url = server.url(QStringLiteral("slow/kept.pkg"));
    DownloadManager &downloads = DownloadManager::shared();
    downloads.startDownload(installer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.requestsFor(installer.url.path()).isEmpty(); }, 15000));
    QTest::qWait(300); // some bytes arrive

    bool hung = false;
    QPointer<QMainWindow> window = app->mainWindow();
    QTimer::singleShot(0, qApp, [window] { window->close(); });
    QTimer::singleShot(60000, qApp, [&hung] {
        hung = true;
        QCoreApplication::exit(-1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(hung);

    ASSERT_TRUE(QFile::exists(file));
    const auto saved = Plist::readFile(file);
    ASSERT_TRUE(saved.has_value());
    const QVariantList entries = saved->toList();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().toMap().value(QStringLiteral("id")).toString(), installer.id());
    EXPECT_EQ(entries.first().toMap().value(QStringLiteral("title")).toString(), installer.title);

    app.reset();
    // The launch's scans run on the global pool and call the simulated Mac's
    // tools: they end here, while that Mac is still in place, and not at
    // process exit, where they would outlive the objects they use.
    EXPECT_TRUE(Dispatch::waitForGlobalIdle(60000));
    AppleServers::setCurrent(std::nullopt);
    PlatformGui::install();
}
