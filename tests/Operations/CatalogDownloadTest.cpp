// A catalog download from start to installed installer on a simulated Mac:
// lighttpd on 127.0.0.1 serves `macsim make-catalog`'s tree as Apple's
// servers, the catalog lists the installers, the shared download manager
// fetches, checks and saves the package, and the application state installs
// it through the simulated Mac's osascript and installer.
#include "Catalog/CatalogManager.h"
#include "Catalog/DownloadManager.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "Services/DockProgressManager.h"
#include "Services/HistoryStore.h"
#include "support/AppStateFixture.h"
#include "support/LighttpdServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

class CatalogDownloadTest : public AppStateFixture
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
        // The test's server is Apple's catalog and download server.
        ASSERT_EQ(world.macsim({QStringLiteral("set-servers"), QStringLiteral("catalogServer"), server.baseURL(),
                                QStringLiteral("webDomain"), QStringLiteral("127.0.0.1")})
                      .exitCode,
                  0);
        AppleServers::setCurrent(std::nullopt);
        previousDisplay = DockProgressManager::shared().display;
        DockProgressManager::shared().display = [this](const DockProgressManager::Tile &tile) { tiles.append(tile); };
    }
    void TearDown() override
    {
        DownloadManager &downloads = DownloadManager::shared();
        QObject::disconnect(watch);
        for (const QString &id : downloads.activeDownloads().keys())
            downloads.cancel(id);
        Dispatch::waitForGlobalIdle();
        QTest::qWait(50);
        DockProgressManager::shared().display = previousDisplay;
        state.reset();
        restorePlatform();
        AppleServers::setCurrent(std::nullopt);
    }

    // The release catalog's entry of that title.
    std::optional<CatalogInstaller> catalogEntry(const QString &title)
    {
        CatalogManager catalog;
        std::optional<OperationResult<CatalogManager::Installers>> result;
        catalog.installers(CatalogType::publicRelease, true, [&](OperationResult<CatalogManager::Installers> r) {
            result = std::move(r);
        });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 30000) || !*result)
            return std::nullopt;
        for (const CatalogInstaller &i : **result)
            if (i.title == title)
                return i;
        return std::nullopt;
    }

    QTemporaryDir tree;
    LighttpdServer server{tree.path()};
    std::function<void(const DockProgressManager::Tile &)> previousDisplay;
    QList<DockProgressManager::Tile> tiles;
    QMetaObject::Connection watch;
};

TEST_F(CatalogDownloadTest, DownloadedPackageIsCheckedSavedRecordedAndInstalled)
{
    const QString app = world.path(QStringLiteral("/Applications/Install macOS Sonoma.app"));
    ASSERT_TRUE(QDir(app).removeRecursively());
    startState(false);
    scripted->answers.push_back({1, false}); // keep the package after the install

    const auto entry = catalogEntry(QStringLiteral("macOS Sonoma"));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->integrityDataURL.has_value());
    const QString id = entry->id();
    DownloadManager &downloads = DownloadManager::shared();
    QStringList statuses;
    QList<double> shares;
    watch = QObject::connect(&downloads, &DownloadManager::activeDownloadsChanged, state.get(), [&] {
        const auto found = downloads.activeDownloads().constFind(id);
        if (found == downloads.activeDownloads().constEnd())
            return;
        if (statuses.isEmpty() || statuses.last() != found->statusMessage) {
            statuses.append(found->statusMessage);
            shares.append(found->progress);
        }
    });
    const qsizetype historyBefore = HistoryStore::shared().entries().size();
    // The signature check waits until the row has shown the steps before it:
    // a loaded main thread would otherwise see them only after the transfer
    // had ended, when they no longer apply.
    ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("pkgutil")}).exitCode, 0);
    downloads.startDownload(*entry);
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.macsim({"held", "pkgutil"}).exitCode == 0; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.contains(QStringLiteral("Verifying Apple's signature...")); }, 30000))
        << statuses.join(QStringLiteral(" | ")).toStdString();
    ASSERT_EQ(world.macsim({QStringLiteral("release"), QStringLiteral("pkgutil")}).exitCode, 0);

    ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.contains(QStringLiteral("Download completed")); }, 60000))
        << statuses.join(QStringLiteral(" | ")).toStdString();
    // The row's texts in their order.
    const QString all = statuses.join(QStringLiteral(" | "));
    const qsizetype downloading = statuses.indexOf(QRegularExpression(QStringLiteral("^Downloading: .+ of 2 MB")));
    const qsizetype integrity = statuses.indexOf(QRegularExpression(QStringLiteral("^Verifying download integrity — \\d+%$")));
    const qsizetype signature = statuses.lastIndexOf(QStringLiteral("Verifying Apple's signature..."));
    ASSERT_GE(downloading, 0) << all.toStdString();
    ASSERT_GT(integrity, downloading) << all.toStdString();
    ASSERT_GT(signature, integrity) << all.toStdString();
    EXPECT_EQ(statuses.last(), QStringLiteral("Download completed")) << all.toStdString();
    EXPECT_EQ(shares.last(), 100);
    // The Dock tile showed the download and is plain again.
    EXPECT_TRUE(std::any_of(tiles.begin(), tiles.end(), [](const auto &t) { return t.showingProgress; }));

    // Saved under its name in the user's Downloads, byte for byte the served file.
    const QString saved = SystemPaths::downloads() + QStringLiteral("/Install macOS Sonoma 14.8.1 (23J30).pkg");
    QFile savedFile(saved);
    QFile servedFile(tree.path() + entry->url.path());
    ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
    ASSERT_TRUE(servedFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(savedFile.readAll() == servedFile.readAll());
    EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());

    // Recorded and announced.
    std::optional<HistoryEntry> record;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QList<HistoryEntry> &entries = HistoryStore::shared().entries();
            for (qsizetype k = 0; k < entries.size() - historyBefore; ++k)
                if (entries[k].kind == HistoryEntry::Kind::download)
                    record = entries[k];
            return record.has_value();
        },
        5000));
    EXPECT_EQ(record->title, QStringLiteral("macOS Sonoma 14.8.1 (23J30)"));
    EXPECT_EQ(record->detail, QStringLiteral("Saved to ") + saved);
    EXPECT_TRUE(record->success);
    bool announced = false;
    for (const Notifications::Request &r : notifications.requests())
        announced = announced || (r.title == QStringLiteral("Download of macOS Sonoma 14.8.1 \u2014 done")
                                  && r.body == QStringLiteral("Saved to Downloads."));
    EXPECT_TRUE(announced);

    // The application state installs it: the installer appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state->isInstallingPKG(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state->isInstallingPKG() && state->progressManager()->isCompleted(); },
                                60000));
    EXPECT_TRUE(state->progressManager()->completionSuccess()) << state->progressManager()->message().toStdString();
    EXPECT_TRUE(QFileInfo(app).isDir());
    const QList<QStringList> installs = callsOf(QStringLiteral("installer"));
    ASSERT_EQ(installs.size(), 1);
    EXPECT_EQ(installs.first().value(2), SystemPaths::unmap(saved));

    // The completed row leaves on its own a little later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !downloads.activeDownloads().contains(id); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !DockProgressManager::shared().taskProgressMap().contains(id); }, 5000));
    EXPECT_FALSE(tiles.last().showingProgress);
}

// A package that is not signed by Apple is saved but reported as failed,
// and the application state never installs it.
TEST_F(CatalogDownloadTest, PackageNotSignedByAppleIsSavedButNeverInstalled)
{
    startState(false);
    const QString served = tree.path() + QStringLiteral("/content/downloads/dev/InstallAssistant.pkg");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(served).absolutePath()));
    ASSERT_EQ(world.macsim({QStringLiteral("make-package"), served, QStringLiteral("--signature"),
                            QStringLiteral("developer")})
                  .exitCode,
              0);
    CatalogInstaller entry;
    entry.title = QStringLiteral("macOS Sonoma");
    entry.version = QStringLiteral("14.8.2");
    entry.build = QStringLiteral("23J40");
    entry.url = QUrl(server.baseURL() + QStringLiteral("/content/downloads/dev/InstallAssistant.pkg"));
    entry.size = QFileInfo(served).size();
    DownloadManager &downloads = DownloadManager::shared();
    std::optional<DownloadResult> result;
    const auto previous = downloads.onDownloadCompleted;
    downloads.onDownloadCompleted = [&](const QString &id, const DownloadResult &r) {
        if (id == entry.id())
            result = r;
        previous(id, r);
    };
    world.clearCalls();
    downloads.startDownload(entry);
    const bool ended = QTest::qWaitFor([&] { return result.has_value(); }, 30000);
    downloads.onDownloadCompleted = previous;
    ASSERT_TRUE(ended);
    const QString saved = SystemPaths::downloads() + QStringLiteral("/Install macOS Sonoma 14.8.2 (23J40).pkg");
    EXPECT_TRUE(std::holds_alternative<OperationError>(*result));
    EXPECT_EQ(downloads.activeDownloads().value(entry.id()).statusMessage,
              QStringLiteral("Failed: Saved to ") + saved
                  + QStringLiteral(", but the package isn't signed by Apple, so it won't be installed automatically."));
    EXPECT_TRUE(QFileInfo::exists(saved));
    // Whatever the state would start on the failure has had its turn.
    QTest::qWait(100);
    EXPECT_FALSE(state->isInstallingPKG());
    EXPECT_TRUE(callsOf(QStringLiteral("installer")).isEmpty());
    EXPECT_TRUE(callsOf(QStringLiteral("osascript")).isEmpty());
}

} // namespace
