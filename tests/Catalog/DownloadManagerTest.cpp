#include "Catalog/DownloadManager.h"
#include "Catalog/URLError.h"
#include "Platform/AppleServers.h"
#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/DockProgressManager.h"
#include "Services/HistoryStore.h"
#include "Services/Utilities.h"
#include "support/DownloadServer.h"
#include "support/MacWorld.h"
#include "support/Processes.h"
#include "support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <csignal>
#include <cstdio>

namespace {

// Enough bytes that a throttled transfer runs for the whole test.
constexpr qint64 kLongFile = 4 * 1000 * 1000;

QStringList stagedFiles()
{
    return QDir(DownloadSession::stagingFolder()).entryList(QDir::Files);
}

// The entries of the pending-downloads file.
QVariantList pendingEntries()
{
    const auto value = Plist::readFile(DownloadManager::pendingDownloadsFileURL()->toLocalFile());
    return value ? value->toList() : QVariantList();
}


void spin(int ms = 50)
{
    QTest::qWait(ms);
}

// Stops the session's thread, through the manager's clock, at the first
// write callback after arm() for which the condition holds, until
// release(): whatever the session is asked meanwhile waits behind it.
class SessionHold
{
public:
    DownloadManager::Clock clock()
    {
        return [this] {
            if (!Dispatch::isMainThread() && m_armed.load() && m_when() && m_armed.exchange(false)) {
                std::unique_lock<std::mutex> locker(m_mutex);
                m_held = true;
                m_changed.notify_all();
                m_changed.wait(locker, [this] { return m_released; });
            }
            return QDateTime::currentDateTimeUtc();
        };
    }
    void arm(std::function<bool()> when = [] { return true; })
    {
        m_when = std::move(when);
        m_armed = true;
    }
    bool waitHeld()
    {
        return QTest::qWaitFor([this] {
            std::lock_guard<std::mutex> locker(m_mutex);
            return m_held;
        }, 30000);
    }
    void release()
    {
        m_armed = false;
        std::lock_guard<std::mutex> locker(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::function<bool()> m_when;
    std::atomic<bool> m_armed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

class DownloadManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.isValid());
        ASSERT_TRUE(server.isRunning());
        // The test's server stands in for Apple's.
        AppleServers servers = AppleServers::defaults();
        servers.webDomain = QStringLiteral("127.0.0.1");
        AppleServers::setCurrent(servers);
        UserDefaults::standard().removeObject(AppSettings::Keys::maxConcurrentDownloads);
        UserDefaults::standard().removeObject(AppSettings::Keys::downloadPath);
        previousCenter = Notifications::setCurrentCenter(&center);
        relaunch();
    }

    void TearDown() override
    {
        sessionHold.release();
        manager.reset();
        AppleServers::setCurrent(std::nullopt);
        UserDefaults::standard().removeObject(AppSettings::Keys::maxConcurrentDownloads);
        Notifications::setCurrentCenter(previousCenter);
    }

    // A new manager, as at the next launch of the application.
    void relaunch()
    {
        manager.reset();
        manager = std::make_unique<DownloadManager>();
        manager->setClock(sessionHold.clock());
        QObject::connect(manager.get(), &DownloadManager::activeDownloadsChanged, manager.get(), [this] {
            for (const DownloadState &state : manager->activeDownloads()) {
                QStringList &seen = statusHistory[state.id];
                if (seen.isEmpty() || seen.last() != state.statusMessage)
                    seen.append(state.statusMessage);
            }
        });
        manager->onDownloadCompleted = [this](const QString &id, const DownloadResult &result) {
            EXPECT_TRUE(Dispatch::isMainThread());
            callbacks.append({id, result});
        };
    }

    CatalogInstaller installer(const QString &path, qint64 fileSize = kLongFile)
    {
        if (fileSize > 0 && !QFile::exists(server.documentRoot() + QLatin1Char('/') + path))
            server.addFile(path, fileSize);
        CatalogInstaller out;
        const QString name = QFileInfo(path).completeBaseName();
        out.title = QStringLiteral("macOS ") + name;
        out.version = QStringLiteral("15.%1").arg(name.size());
        out.build = QStringLiteral("24A") + name.toUpper();
        out.url = server.url(path);
        return out;
    }

    std::optional<DownloadState> row(const QString &id) const
    {
        const auto &rows = manager->activeDownloads();
        const auto found = rows.constFind(id);
        if (found == rows.constEnd())
            return std::nullopt;
        return *found;
    }
    QString status(const QString &id) const
    {
        const auto r = row(id);
        return r ? r->statusMessage : QStringLiteral("<gone>");
    }
    // A row that left the queue and started; its progress soon replaces
    // "Starting download...".
    bool waitForStart(const QString &id)
    {
        return QTest::qWaitFor([&] {
            const auto r = row(id);
            return r && r->isDownloading && !r->isQueued;
        }, 15000);
    }
    bool waitForStatus(const QString &id, const QString &text, int ms = 15000)
    {
        const bool ok = QTest::qWaitFor([&] { return status(id) == text; }, ms);
        if (!ok)
            ADD_FAILURE() << "status of " << id.toStdString() << " is " << status(id).toStdString();
        return ok;
    }
    QList<DownloadResult> callbacksFor(const QString &id) const
    {
        QList<DownloadResult> out;
        for (const auto &[cid, result] : callbacks)
            if (cid == id)
                out.append(result);
        return out;
    }
    // The request path of an installer and the requests the server saw for it.
    QList<DownloadServer::Request> requestsFor(const CatalogInstaller &i) const
    {
        return server.requestsFor(i.url.path());
    }
    bool waitForRequests(const CatalogInstaller &i, qsizetype count)
    {
        return QTest::qWaitFor([&] { return requestsFor(i).size() >= count; }, 15000);
    }
    // Waits until `count` partial files hold at least one byte each.
    bool waitForStagedFiles(int count)
    {
        return QTest::qWaitFor([&] {
            int filled = 0;
            for (const QFileInfo &info : QDir(DownloadSession::stagingFolder()).entryInfoList(QDir::Files))
                filled += info.size() > 0 ? 1 : 0;
            return filled >= count;
        }, 15000);
    }
    // Waits for a partial file, not among `known`, that holds at least one byte:
    // files of cancelled downloads may still be going away.
    bool waitForNewStagedFile(const QStringList &known)
    {
        return QTest::qWaitFor([&] {
            for (const QFileInfo &info : QDir(DownloadSession::stagingFolder()).entryInfoList(QDir::Files))
                if (info.size() > 0 && !known.contains(info.fileName()))
                    return true;
            return false;
        }, 15000);
    }
    void cancelAll()
    {
        for (const QString &id : manager->activeDownloads().keys())
            manager->cancel(id);
        EXPECT_TRUE(QTest::qWaitFor([&] { return manager->activeDownloads().isEmpty(); }, 5000));
    }

    MacWorld world;
    DownloadServer server;
    SessionHold sessionHold;
    Notifications::RecordingCenter center;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<DownloadManager> manager;
    QList<std::pair<QString, DownloadResult>> callbacks;
    // Every status text each row showed, in order.
    QHash<QString, QStringList> statusHistory;
};

bool isCancellation(const DownloadResult &result)
{
    const auto *error = std::get_if<OperationError>(&result);
    return error && *error == URLError::make(URLError::cancelled);
}

TEST(DownloadManagerRules, ConcurrencyLimitFromTheSetting)
{
    struct Case {
        std::optional<QVariant> stored;
        int limit;
    };
    const Case cases[] = {
        {std::nullopt, 2}, {QVariant(qint64(0)), 2}, {QVariant(qint64(-3)), 2}, {QVariant(qint64(1)), 1},
        {QVariant(qint64(3)), 3}, {QVariant(qint64(5)), 5}, {QVariant(qint64(7)), 5},
    };
    for (const Case &c : cases) {
        if (c.stored)
            UserDefaults::standard().setValue(AppSettings::Keys::maxConcurrentDownloads, *c.stored);
        else
            UserDefaults::standard().removeObject(AppSettings::Keys::maxConcurrentDownloads);
        EXPECT_EQ(DownloadManager::concurrencyLimit(), c.limit) << (c.stored ? c.stored->toInt() : -100);
    }
    UserDefaults::standard().removeObject(AppSettings::Keys::maxConcurrentDownloads);
}

TEST(DownloadManagerRules, ByteTextsServerTestAndDownloadFolder)
{
    const std::pair<qint64, QString> bytes[] = {
        {0, QStringLiteral("0 bytes")},          {999, QStringLiteral("999 bytes")},
        {1000, QStringLiteral("1 KB")},          {999999, QStringLiteral("1000 KB")},
        {1000000, QStringLiteral("1 MB")},       {1500000000, QStringLiteral("1.50 GB")},
        {12345678901, QStringLiteral("12.35 GB")},
    };
    for (const auto &[n, text] : bytes)
        EXPECT_EQ(DownloadManager::formatBytes(n), text) << n;

    AppleServers::setCurrent(AppleServers::defaults());
    const std::pair<QString, bool> hosts[] = {
        {QStringLiteral("https://swcdn.apple.com/a.pkg"), true},
        {QStringLiteral("http://apple.com/a.pkg"), true},
        {QStringLiteral("HTTPS://SWDIST.APPLE.COM/a"), true},
        {QStringLiteral("https://x.cdn-apple.com/a.pkg"), true},
        {QStringLiteral("https://cdn-apple.com/a.pkg"), false},
        {QStringLiteral("https://notapple.com/a.pkg"), false},
        {QStringLiteral("https://apple.com.evil.org/a.pkg"), false},
        {QStringLiteral("ftp://swcdn.apple.com/a.pkg"), false},
        {QStringLiteral("file:///apple.com/a.pkg"), false},
        {QStringLiteral("/a.pkg"), false},
    };
    for (const auto &[url, apple] : hosts)
        EXPECT_EQ(DownloadManager::isAppleHost(QUrl(url)), apple) << url.toStdString();
    AppleServers::setCurrent(std::nullopt);

    MacWorld world;
    ASSERT_TRUE(world.isValid());
    // The setting keeps a folder's macOS form (or, written earlier, its real
    // path inside the simulated Mac); either way the files land inside it.
    // A custom folder is a real path and is taken as it is.
    const QUrl backup = QUrl::fromLocalFile(world.path(QStringLiteral("/Volumes/Backup")));
    const struct {
        std::optional<QUrl> custom;
        std::optional<QString> stored;
        QUrl folder;
    } folders[] = {
        {backup, std::nullopt, backup},
        {QUrl::fromLocalFile(QStringLiteral("/srv/other")), QStringLiteral("/srv/installers"),
         QUrl::fromLocalFile(QStringLiteral("/srv/other"))},
        {std::nullopt, QString(), QUrl::fromLocalFile(world.path(QStringLiteral("/Users/") + SystemPaths::userName()
                                                                  + QStringLiteral("/Downloads")))},
        {std::nullopt, std::nullopt, QUrl::fromLocalFile(SystemPaths::downloads())},
        {std::nullopt, QStringLiteral("/srv/installers"), QUrl::fromLocalFile(world.path(QStringLiteral("/srv/installers")))},
        {std::nullopt, world.path(QStringLiteral("/Volumes/Backup")), backup},
    };
    for (const auto &c : folders) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("(none)")).toStdString());
        if (c.stored)
            UserDefaults::standard().setString(AppSettings::Keys::downloadPath, *c.stored);
        else
            UserDefaults::standard().removeObject(AppSettings::Keys::downloadPath);
        EXPECT_EQ(DownloadManager::downloadFolder(c.custom), c.folder);
    }
    UserDefaults::standard().removeObject(AppSettings::Keys::downloadPath);
}

TEST_F(DownloadManagerTest, FreeSpaceNeedsTheInstallerAndRoomToWork)
{
    const QString temp = QFileInfo(SystemPaths::temporaryDirectory()).absoluteFilePath();
    const QString backup = world.path(QStringLiteral("/Volumes/Backup"));
    // Not there yet: measured at the nearest folder that exists.
    const QUrl destination = QUrl::fromLocalFile(backup + QStringLiteral("/Installers/New"));
    struct Case {
        QString name;
        bool legacy;
        qint64 size;
        bool twoVolumes;
        std::optional<qint64> tempFree;
        std::optional<qint64> destFree;
        std::optional<QString> message;
    };
    const qint64 G = 1000000000;
    const QString startup = QStringLiteral("Not enough free space on your startup disk — %1 needed, %2 available.");
    const QString dest = QStringLiteral("Not enough free space on the download destination — %1 needed, %2 available.");
    const Case cases[] = {
        {QStringLiteral("12 GB, one volume, enough"), false, 12 * G, false, 13 * G, 0, std::nullopt},
        {QStringLiteral("12 GB, one volume, short"), false, 12 * G, false, 13 * G - 1, 0,
         startup.arg(QStringLiteral("13 GB"), QStringLiteral("13 GB"))},
        {QStringLiteral("12 GB, two volumes, destination short"), false, 12 * G, true, 13 * G, 13 * G - 1000000000,
         dest.arg(QStringLiteral("13 GB"), QStringLiteral("12 GB"))},
        {QStringLiteral("older 6 GB, one volume"), true, 6 * G, false, 22 * G, 0, std::nullopt},
        {QStringLiteral("older 6 GB, one volume, short"), true, 6 * G, false, 22 * G - 1, 0,
         startup.arg(QStringLiteral("22 GB"), QStringLiteral("22 GB"))},
        {QStringLiteral("older 6 GB, two volumes"), true, 6 * G, true, 16 * G, 7 * G, std::nullopt},
        {QStringLiteral("older 6 GB, two volumes, startup short"), true, 6 * G, true, 16 * G - G, 7 * G,
         startup.arg(QStringLiteral("16 GB"), QStringLiteral("15 GB"))},
        {QStringLiteral("older 6 GB, two volumes, destination short"), true, 6 * G, true, 16 * G, 6 * G,
         dest.arg(QStringLiteral("7 GB"), QStringLiteral("6 GB"))},
        {QStringLiteral("size unknown"), false, 0, false, 0, 0, std::nullopt},
        {QStringLiteral("capacity unknown"), false, 12 * G, true, std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("a size past any sum"), true, std::numeric_limits<qint64>::max() / 2, false, 900 * G, 0,
         startup.arg(ByteCount::fileSize(std::numeric_limits<qint64>::max()), QStringLiteral("900 GB"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QStringList asked;
        DownloadManager::VolumeReaders readers;
        readers.availableCapacity = [&](const QString &folder) -> std::optional<qint64> {
            asked.append(folder);
            return folder == temp ? c.tempFree : c.destFree;
        };
        readers.volumeIdentifier = [&](const QString &folder) -> std::optional<quint64> {
            return folder == temp || !c.twoVolumes ? 1 : 2;
        };
        manager->setVolumeReaders(readers);
        CatalogInstaller i = installer(QStringLiteral("space.pkg"), 0);
        i.size = c.size;
        i.isLegacy = c.legacy;
        EXPECT_EQ(manager->freeSpaceProblem(i, destination), c.message);
        for (const QString &folder : asked)
            EXPECT_TRUE(folder == temp || folder == backup) << folder.toStdString();
    }
}

TEST_F(DownloadManagerTest, QueueKeepsTheLimitAndTheUsersOrder)
{
    QList<CatalogInstaller> all;
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                                QStringLiteral("e")})
        all.append(installer(QStringLiteral("slow/") + name + QStringLiteral(".pkg")));
    const auto &[a, b, c, d, e] = std::tie(all[0], all[1], all[2], all[3], all[4]);
    for (const CatalogInstaller &i : all)
        manager->startDownload(i);
    manager->startDownload(c); // already queued: nothing changes
    EXPECT_EQ(status(a.id()), QStringLiteral("Starting download..."));
    EXPECT_EQ(status(b.id()), QStringLiteral("Starting download..."));
    for (const CatalogInstaller &i : {c, d, e}) {
        EXPECT_EQ(status(i.id()), QStringLiteral("Queued — starts when another download finishes"));
        EXPECT_TRUE(row(i.id())->isQueued);
        EXPECT_FALSE(row(i.id())->startTime.has_value());
    }
    EXPECT_EQ(manager->activeTransferCount(), 2);
    EXPECT_EQ(manager->queuedIds(), (QStringList{c.id(), d.id(), e.id()}));

    manager->moveToFront(e.id());
    EXPECT_EQ(manager->queuedIds(), (QStringList{e.id(), c.id(), d.id()}));
    EXPECT_TRUE(waitForStatus(e.id(), QStringLiteral("Queued — next to start")));
    EXPECT_EQ(status(c.id()), QStringLiteral("Queued — position 2"));
    EXPECT_EQ(status(d.id()), QStringLiteral("Queued — position 3"));
    // The first, or an unknown id: no text is rewritten.
    manager->updateState(c.id(), [](DownloadState &s) { s.statusMessage = QStringLiteral("marked"); });
    manager->moveToFront(e.id());
    manager->moveToFront(QStringLiteral("https://nowhere/x.pkg"));
    spin(100);
    EXPECT_EQ(status(c.id()), QStringLiteral("marked"));

    // Past the limit on request.
    manager->startNow(d.id());
    EXPECT_EQ(status(d.id()), QStringLiteral("Starting download..."));
    EXPECT_EQ(manager->activeTransferCount(), 3);
    EXPECT_EQ(manager->queuedIds(), (QStringList{e.id(), c.id()}));

    // A freed slot starts the next only once the count is below the limit.
    manager->cancel(a.id());
    EXPECT_TRUE(row(a.id()).has_value()); // removed on a later turn
    ASSERT_TRUE(QTest::qWaitFor([&] { return !row(a.id()); }, 5000));
    spin(100);
    EXPECT_TRUE(row(e.id())->isQueued);
    manager->cancel(b.id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !row(b.id()); }, 5000));
    EXPECT_EQ(status(e.id()), QStringLiteral("Starting download..."));
    EXPECT_EQ(manager->queuedIds(), QStringList{c.id()});

    for (const CatalogInstaller &i : {a, b, d, e})
        EXPECT_TRUE(waitForRequests(i, 1)) << i.id().toStdString();
    EXPECT_TRUE(requestsFor(c).isEmpty());
    EXPECT_EQ(callbacksFor(a.id()).size(), 1);
    EXPECT_TRUE(isCancellation(callbacksFor(a.id()).value(0)));
    cancelAll();
}

TEST_F(DownloadManagerTest, BlockedServerAndShortSpaceFailAtOnce)
{
    DownloadManager::VolumeReaders tight;
    tight.availableCapacity = [](const QString &) -> std::optional<qint64> { return 1000; };
    tight.volumeIdentifier = [](const QString &) -> std::optional<quint64> { return 1; };

    CatalogInstaller local = installer(QStringLiteral("local.pkg"), 1000);
    local.url = server.url(QStringLiteral("local.pkg"), QStringLiteral("localhost"));
    CatalogInstaller olderWithBadPart = installer(QStringLiteral("older.dist"), 1000);
    olderWithBadPart.isLegacy = true;
    olderWithBadPart.legacyComponents = {{server.url(QStringLiteral("p1.pkg")), 10},
                                         {QUrl(QStringLiteral("ftp://127.0.0.1/p2.pkg")), 10}};
    CatalogInstaller older = installer(QStringLiteral("older2.dist"), 1000);
    older.isLegacy = true;
    CatalogInstaller big = installer(QStringLiteral("big.pkg"), 1000);
    big.size = 5000000000;
    const QString blocked = QStringLiteral("Blocked: this installer points to a server that isn't Apple's.");
    const std::pair<CatalogInstaller, QString> cases[] = {
        {local, blocked},
        {olderWithBadPart, blocked},
        {big, QStringLiteral("Not enough free space on your startup disk — 6 GB needed, 1 KB available.")},
        {older, QStringLiteral("Apple's catalog doesn't list any files for this installer.")},
    };
    manager->setVolumeReaders(tight);
    for (const auto &[i, message] : cases) {
        SCOPED_TRACE(i.id().toStdString());
        center.clear();
        DockProgressManager::shared().setProgress(i.id(), 10);
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Failed: ") + message));
        const DownloadState failed = *row(i.id());
        EXPECT_TRUE(failed.isFailed);
        EXPECT_FALSE(failed.isDownloading);
        ASSERT_EQ(callbacksFor(i.id()).size(), 1);
        EXPECT_EQ(std::get<OperationError>(callbacksFor(i.id()).first()),
                  (OperationError{QStringLiteral("com.orvanta.fernolith"), 30, message}));
        EXPECT_FALSE(manager->transferMeta(i.id()).has_value());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !center.requests().isEmpty(); }, 5000));
        EXPECT_EQ(center.requests().first().title,
                  QStringLiteral("Download of %1 %2 — failed").arg(i.title, i.version));
        EXPECT_EQ(center.requests().first().body, message);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !DockProgressManager::shared().taskProgressMap().contains(i.id()); }, 5000));
    }
    spin(200);
    EXPECT_TRUE(server.requests().isEmpty());

    // A failed row is restarted by a new request.
    manager->setVolumeReaders(DownloadManager::systemVolumeReaders());
    big.size = 0;
    manager->startDownload(big);
    EXPECT_EQ(status(big.id()), QStringLiteral("Starting download..."));
    EXPECT_FALSE(row(big.id())->isFailed);
    EXPECT_TRUE(waitForRequests(big, 1));
    cancelAll();
}

TEST_F(DownloadManagerTest, PauseHandsTheSlotOnAndResumeAsksForTheRest)
{
    UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 1);
    const CatalogInstaller a = installer(QStringLiteral("slow/pa.pkg"));
    const CatalogInstaller b = installer(QStringLiteral("slow/pb.pkg"));
    const CatalogInstaller plain = installer(QStringLiteral("norange/pc.pkg"));
    manager->startDownload(a);
    manager->startDownload(b);
    EXPECT_TRUE(row(b.id())->isQueued);
    ASSERT_TRUE(waitForStagedFiles(1));

    manager->pause(a.id());
    manager->resume(a.id()); // still pausing: nothing happens
    // The row keeps its slot until the resume data is there.
    ASSERT_TRUE(waitForStatus(a.id(), QStringLiteral("Paused")));
    EXPECT_TRUE(row(a.id())->isPaused);
    EXPECT_TRUE(row(a.id())->isDownloading);
    EXPECT_EQ(requestsFor(a).size(), 1);
    ASSERT_TRUE(waitForStart(b.id()));
    EXPECT_EQ(manager->activeTransferCount(), 1);
    const auto data = DownloadResumeData::decode(manager->resumeData(a.id()).value_or(QByteArray()));
    ASSERT_TRUE(data);
    EXPECT_GT(data->bytes, 0);

    manager->resume(a.id());
    EXPECT_EQ(status(a.id()), QStringLiteral("Resuming download..."));
    QStringList seen = statusHistory.value(a.id());
    seen.removeIf([](const QString &text) { return text.startsWith(QStringLiteral("Downloading: ")); });
    EXPECT_EQ(seen,
              (QStringList{QStringLiteral("Starting download..."), QStringLiteral("Pausing download..."),
                           QStringLiteral("Paused"), QStringLiteral("Resuming download...")}));
    EXPECT_FALSE(row(a.id())->isPaused);
    EXPECT_FALSE(manager->resumeData(a.id()).has_value());
    EXPECT_EQ(manager->activeTransferCount(), 2); // a resume does not wait for a slot
    ASSERT_TRUE(waitForRequests(a, 2));
    EXPECT_EQ(requestsFor(a).last().range, QStringLiteral("bytes=%1-").arg(data->bytes));

    // Without byte ranges a pause keeps nothing and play starts again.
    manager->startNow(plain.id()); // not queued: nothing
    EXPECT_FALSE(row(plain.id()));
    manager->startDownload(plain);
    manager->startNow(plain.id());
    ASSERT_TRUE(waitForRequests(plain, 1));
    spin(300);
    manager->pause(plain.id());
    ASSERT_TRUE(waitForStatus(plain.id(), QStringLiteral("Paused (will restart from the beginning)")));
    EXPECT_FALSE(manager->resumeData(plain.id()).has_value());
    manager->resume(plain.id());
    ASSERT_TRUE(waitForRequests(plain, 2));
    EXPECT_FALSE(requestsFor(plain).last().range.has_value());
    EXPECT_TRUE(callbacks.isEmpty()); // a pause is no end
    cancelAll();
}

// A pause that reaches the session when the file already holds every byte
// does nothing: the download goes on to its checks and is never paused.
TEST_F(DownloadManagerTest, PauseAsTheLastBytesArriveLeavesTheDownloadToItsChecks)
{
    constexpr qint64 size = 2 * 1000 * 1000;
    const CatalogInstaller i = installer(QStringLiteral("whole.pkg"), size);
    sessionHold.arm([] {
        for (const QFileInfo &info : QDir(DownloadSession::stagingFolder()).entryInfoList(QDir::Files))
            if (info.size() >= size)
                return true;
        return false;
    });
    manager->startDownload(i);
    ASSERT_TRUE(sessionHold.waitHeld());
    ASSERT_FALSE(row(i.id())->isFinishing); // so the pause is sent to the session
    manager->pause(i.id());
    sessionHold.release();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !callbacksFor(i.id()).isEmpty(); }, 15000)) << status(i.id()).toStdString();
    const auto *error = std::get_if<OperationError>(&callbacksFor(i.id()).first());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description.startsWith(QStringLiteral("Saved to "))) << error->description.toStdString();
    for (const QString &text : statusHistory.value(i.id()))
        EXPECT_FALSE(text.startsWith(QStringLiteral("Paused"))) << text.toStdString();
    EXPECT_FALSE(manager->resumeData(i.id()).has_value());
    EXPECT_EQ(requestsFor(i).size(), 1);
}

TEST_F(DownloadManagerTest, CancelForgetsADownloadInEveryState)
{
    UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 3);
    const CatalogInstaller running = installer(QStringLiteral("slow/c1.pkg"));
    const CatalogInstaller paused = installer(QStringLiteral("slow/c2.pkg"));
    const CatalogInstaller failed = installer(QStringLiteral("slow/c3.pkg"));
    const CatalogInstaller queued = installer(QStringLiteral("slow/c4.pkg"));
    const CatalogInstaller completed = installer(QStringLiteral("slow/c5.pkg"));
    for (const CatalogInstaller &i : {running, paused, failed, queued})
        manager->startDownload(i);
    ASSERT_TRUE(waitForRequests(paused, 1));
    // All three running transfers hold bytes, so the pause has resume data
    // whichever of them wrote first.
    ASSERT_TRUE(waitForStagedFiles(3));
    manager->pause(paused.id());
    ASSERT_TRUE(waitForStatus(paused.id(), QStringLiteral("Paused")));
    // The slot the pause freed went to the queued one; queue another.
    ASSERT_TRUE(waitForStart(queued.id()));
    manager->startDownload(completed);
    EXPECT_TRUE(row(completed.id())->isQueued);
    std::thread([&] { manager->fail(failed.id(), QStringLiteral("Broken")); }).join();
    ASSERT_TRUE(waitForStatus(failed.id(), QStringLiteral("Failed: Broken")));
    // The failure freed a slot: the queued one starts; then it completes.
    ASSERT_TRUE(waitForStart(completed.id()));
    std::thread([&] { manager->complete(completed.id(), QUrl::fromLocalFile(world.path(QStringLiteral("/tmp/x.pkg")))); }).join();
    ASSERT_TRUE(waitForStatus(completed.id(), QStringLiteral("Download completed")));
    const CatalogInstaller waiting = installer(QStringLiteral("slow/c6.pkg"));
    // Kept queued while the others are cancelled.
    UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 1);
    manager->startDownload(waiting);
    ASSERT_TRUE(row(waiting.id())->isQueued);

    callbacks.clear();
    const QString unknown = QStringLiteral("https://127.0.0.1/never.pkg");
    for (const QString &id : {running.id(), paused.id(), failed.id(), waiting.id(), completed.id(), unknown}) {
        SCOPED_TRACE(id.toStdString());
        manager->cancel(id);
        EXPECT_EQ(row(id).has_value(), id != unknown);
        EXPECT_FALSE(manager->queuedIds().contains(id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !row(id) && callbacksFor(id).size() == 1; }, 5000));
        EXPECT_TRUE(isCancellation(callbacksFor(id).first()));
        EXPECT_FALSE(manager->resumeData(id).has_value());
        EXPECT_FALSE(manager->transferMeta(id).has_value());
    }
    cancelAll();
    EXPECT_TRUE(QTest::qWaitFor([&] { return stagedFiles().isEmpty(); }, 5000)) << stagedFiles().join(' ').toStdString();
    spin(200);
    EXPECT_EQ(callbacks.size(), 6 + 1); // the queued one that started meanwhile
}

TEST_F(DownloadManagerTest, EndsReportedFromAWorkerReachHistoryNotificationsAndTheDock)
{
    const CatalogInstaller good = installer(QStringLiteral("slow/good.pkg"));
    const CatalogInstaller bad = installer(QStringLiteral("slow/bad.pkg"));
    manager->startDownload(good);
    manager->startDownload(bad);
    ASSERT_TRUE(waitForRequests(good, 1));
    ASSERT_TRUE(waitForRequests(bad, 1));
    DockProgressManager::shared().setProgress(good.id(), 40);
    DockProgressManager::shared().setProgress(bad.id(), 60);
    ASSERT_TRUE(QTest::qWaitFor([&] { return DockProgressManager::shared().taskProgressMap().size() >= 2; }, 5000));
    const QString saved = world.path(QStringLiteral("/Users/Shared/Install macOS good 15.4 (24AGOOD).pkg"));
    const OperationError lost{URLError::kDomain, URLError::networkConnectionLost,
                              QStringLiteral("The network connection was lost.")};
    const qsizetype historyBefore = HistoryStore::shared().entries().size();
    std::thread([&] {
        manager->complete(good.id(), QUrl::fromLocalFile(saved));
        manager->fail(bad.id(), lost.description, lost);
    }).join();
    ASSERT_TRUE(waitForStatus(good.id(), QStringLiteral("Download completed")));
    ASSERT_TRUE(waitForStatus(bad.id(), QStringLiteral("Failed: The network connection was lost.")));
    EXPECT_EQ(row(good.id())->progress, 100);
    EXPECT_FALSE(row(good.id())->isDownloading);
    ASSERT_EQ(callbacksFor(good.id()).size(), 1);
    EXPECT_EQ(std::get<QUrl>(callbacksFor(good.id()).first()), QUrl::fromLocalFile(saved));
    EXPECT_EQ(std::get<OperationError>(callbacksFor(bad.id()).first()), lost);

    ASSERT_TRUE(QTest::qWaitFor([&] { return center.requests().size() >= 2; }, 5000));
    const auto posted = center.requests();
    EXPECT_EQ(posted.at(0).title, QStringLiteral("Download of macOS good 15.4 — done"));
    EXPECT_EQ(posted.at(0).body, QStringLiteral("Saved to Shared."));
    EXPECT_EQ(posted.at(1).title, QStringLiteral("Download of macOS bad 15.3 — failed"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return HistoryStore::shared().entries().size() >= historyBefore + 2; }, 5000));
    const HistoryEntry &failure = HistoryStore::shared().entries().at(0);
    const HistoryEntry &success = HistoryStore::shared().entries().at(1);
    EXPECT_EQ(success.title, QStringLiteral("macOS good 15.4 (24AGOOD)"));
    EXPECT_EQ(success.detail, QStringLiteral("Saved to ") + saved);
    EXPECT_TRUE(success.success);
    EXPECT_EQ(failure.title, QStringLiteral("macOS bad 15.3 (24ABAD)"));
    EXPECT_EQ(failure.detail, lost.description);
    EXPECT_FALSE(failure.success);
    EXPECT_EQ(failure.kind, HistoryEntry::Kind::download);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const auto &tile = DockProgressManager::shared().taskProgressMap();
        return !tile.contains(good.id()) && !tile.contains(bad.id());
    }, 5000));

    // A paused download that fails drops its kept bytes.
    const CatalogInstaller held = installer(QStringLiteral("slow/held.pkg"));
    manager->startDownload(held);
    ASSERT_TRUE(waitForStagedFiles(1));
    manager->pause(held.id());
    ASSERT_TRUE(waitForStatus(held.id(), QStringLiteral("Paused")));
    ASSERT_EQ(stagedFiles().size(), 1);
    std::thread([&] { manager->fail(held.id(), QStringLiteral("Gone")); }).join();
    ASSERT_TRUE(waitForStatus(held.id(), QStringLiteral("Failed: Gone")));
    EXPECT_TRUE(stagedFiles().isEmpty());

    // The completed row stays 3 s, during which a new request is ignored.
    manager->startDownload(good);
    EXPECT_EQ(status(good.id()), QStringLiteral("Download completed"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !row(good.id()); }, 6000));
    EXPECT_TRUE(row(bad.id()).has_value()); // a failed row stays until dismissed
    cancelAll();
}

// ---- the pending-downloads file -------------------------------------------------

QJsonArray readWithPython(const QString &path)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QStringLiteral(R"(import plistlib, json, sys
with open(sys.argv[1], 'rb') as f:
    head = f.read(8)
    f.seek(0)
    entries = plistlib.load(f)
out = [{k: (v.hex() if isinstance(v, bytes) else v) for k, v in e.items()} for e in entries]
print(json.dumps({"binary": head == b"bplist00", "entries": out}))
)"),
                  path});
    python.waitForFinished(30000);
    const QJsonObject doc = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    EXPECT_TRUE(doc.value(QStringLiteral("binary")).toBool());
    return doc.value(QStringLiteral("entries")).toArray();
}

TEST_F(DownloadManagerTest, QuitKeepsRunningAndPausedDownloadsForTheNextLaunch)
{
    UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 3);
    CatalogInstaller running = installer(QStringLiteral("slow/q1.pkg"));
    running.integrityDataURL = server.url(QStringLiteral("q1.chunklist"));
    running.digestSHA1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    running.size = 4000000;
    const CatalogInstaller paused = installer(QStringLiteral("slow/q2.pkg"));
    const CatalogInstaller restart = installer(QStringLiteral("norange/q3.pkg"));
    const CatalogInstaller queued = installer(QStringLiteral("slow/q4.pkg"));
    const QUrl chosen = QUrl::fromLocalFile(world.path(QStringLiteral("/Volumes/Backup")));
    manager->startDownload(running);
    manager->startDownload(paused, chosen);
    manager->startDownload(restart);
    manager->startDownload(queued);
    for (const CatalogInstaller &i : {running, paused, restart})
        ASSERT_TRUE(waitForRequests(i, 1));
    ASSERT_TRUE(waitForStagedFiles(3));
    manager->pause(paused.id());
    manager->pause(restart.id());
    ASSERT_TRUE(waitForStatus(paused.id(), QStringLiteral("Paused")));
    ASSERT_TRUE(waitForStatus(restart.id(), QStringLiteral("Paused (will restart from the beginning)")));
    ASSERT_TRUE(waitForStart(queued.id()));
    manager->cancel(queued.id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !row(queued.id()); }, 5000));
    const CatalogInstaller waiting = installer(QStringLiteral("slow/q5.pkg"));
    UserDefaults::standard().setInteger(AppSettings::Keys::maxConcurrentDownloads, 1);
    manager->startDownload(waiting);
    ASSERT_TRUE(row(waiting.id())->isQueued);
    manager->updateState(running.id(), [](DownloadState &s) { s.progress = 12.5; });
    const qint64 pausedOffset = DownloadResumeData::decode(*manager->resumeData(paused.id()))->bytes;

    manager->savePendingDownloads();
    const QString file = DownloadManager::pendingDownloadsFileURL()->toLocalFile();
    ASSERT_TRUE(QFile::exists(file));
    EXPECT_TRUE(file.startsWith(world.root()));
    const QJsonArray entries = readWithPython(file);
    ASSERT_EQ(entries.size(), 2);
    QHash<QString, QJsonObject> byId;
    for (const QJsonValue &v : entries)
        byId.insert(v.toObject().value(QStringLiteral("id")).toString(), v.toObject());
    ASSERT_TRUE(byId.contains(running.id()));
    ASSERT_TRUE(byId.contains(paused.id()));
    const QJsonObject first = byId.value(running.id());
    EXPECT_EQ(first.value(QStringLiteral("url")).toString(), running.url.toString());
    EXPECT_EQ(first.value(QStringLiteral("title")).toString(), running.title);
    EXPECT_EQ(first.value(QStringLiteral("totalSize")).toInteger(), 4000000);
    EXPECT_EQ(first.value(QStringLiteral("progress")).toDouble(), 12.5);
    EXPECT_EQ(first.value(QStringLiteral("digestSHA1")).toString(), *running.digestSHA1);
    EXPECT_EQ(first.value(QStringLiteral("integrityDataURL")).toString(), running.integrityDataURL->toString());
    EXPECT_FALSE(first.contains(QStringLiteral("customPath")));
    const QJsonObject second = byId.value(paused.id());
    EXPECT_EQ(second.value(QStringLiteral("customPath")).toString(), chosen.toString());
    for (const char *absent : {"integrityDataURL", "digestSHA1"})
        EXPECT_FALSE(second.contains(QLatin1String(absent))) << absent;
    EXPECT_FALSE(second.value(QStringLiteral("resumeData")).toString().isEmpty());

    // The next launch. The file stays while it lists what is pending.
    relaunch();
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(manager->activeDownloads().size(), 2);
    for (const CatalogInstaller &i : {running, paused}) {
        const auto restored = row(i.id());
        ASSERT_TRUE(restored);
        EXPECT_TRUE(restored->isPaused);
        EXPECT_TRUE(restored->isDownloading);
        EXPECT_EQ(restored->statusMessage, QStringLiteral("Paused — press play to continue where it left off"));
        EXPECT_EQ(restored->title, i.title);
        EXPECT_TRUE(restored->startTime.has_value());
    }
    EXPECT_EQ(row(running.id())->progress, 12.5);
    EXPECT_EQ(row(running.id())->totalSize, 4000000);
    EXPECT_FALSE(row(running.id())->customDownloadPath.has_value());
    EXPECT_EQ(row(paused.id())->customDownloadPath, chosen);
    const auto meta = manager->transferMeta(running.id());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->digestSHA1, running.digestSHA1);
    EXPECT_EQ(meta->integrityDataURL, running.integrityDataURL);
    EXPECT_EQ(meta->retryCount, 0);
    EXPECT_EQ(manager->activeTransferCount(), 0);

    const qint64 runningOffset = DownloadResumeData::decode(*manager->resumeData(running.id()))->bytes;
    EXPECT_GT(runningOffset, 0);
    for (const auto &[i, offset] : {std::pair{running, runningOffset}, std::pair{paused, pausedOffset}}) {
        const qsizetype before = requestsFor(i).size();
        manager->resume(i.id());
        ASSERT_TRUE(waitForRequests(i, before + 1));
        EXPECT_EQ(requestsFor(i).last().range, QStringLiteral("bytes=%1-").arg(offset));
    }

    // A quit with nothing to keep removes an old file.
    cancelAll();
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    manager->savePendingDownloads();
    EXPECT_FALSE(QFile::exists(file));

    // A folder that cannot be made: logged, nothing shown.
    const CatalogInstaller again = installer(QStringLiteral("slow/q6.pkg"));
    const QStringList known = QDir(DownloadSession::stagingFolder()).entryList(QDir::Files);
    manager->startDownload(again);
    ASSERT_TRUE(waitForNewStagedFile(known));
    const QString folder = QFileInfo(file).absolutePath();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Utilities::LogCapture log;
    manager->savePendingDownloads();
    bool logged = false;
    for (const auto &line : log.lines())
        logged = logged || (line.level == Utilities::LogLevel::Error
                            && line.text.startsWith(QStringLiteral("Could not save in-progress downloads: ")));
    EXPECT_TRUE(logged) << log.texts().join(QLatin1Char('\n')).toStdString();
    QFile::remove(folder);
}

// A running transfer whose resume data misses the wait at quit keeps the
// entry the file held while it ran.
TEST_F(DownloadManagerTest, QuitKeepsARunningDownloadWhoseResumeDataComesTooLate)
{
    const CatalogInstaller i = installer(QStringLiteral("slow/late.pkg"));
    manager->startDownload(i);
    const auto listed = [&] {
        const QVariantList entries = pendingEntries();
        const QVariantMap entry = entries.value(0).toMap();
        return entries.size() == 1 && entry.value(QStringLiteral("id")).toString() == i.id()
                   ? entry.value(QStringLiteral("resumeData")).toByteArray()
                   : QByteArray();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listed().isEmpty(); }, 15000));
    sessionHold.arm();
    ASSERT_TRUE(sessionHold.waitHeld());
    manager->savePendingDownloads(); // the session answers only after its wait
    const QByteArray kept = listed();
    EXPECT_TRUE(DownloadSession::resumeDataIsUsable(kept, i.url));
    const auto data = DownloadResumeData::decode(kept);
    ASSERT_TRUE(data);
    EXPECT_GT(data->bytes, 0);
}

// The programs the tests below kill: started by such a test as a process of
// its own, each takes a download to a step, says so and waits.
constexpr const char *kChildDownload = "FERNOLITH_TEST_CHILD_DOWNLOAD";

std::optional<CatalogInstaller> childInstaller()
{
    const QByteArray url = qgetenv(kChildDownload);
    if (url.isEmpty())
        return std::nullopt;
    AppleServers servers = AppleServers::defaults();
    servers.webDomain = QStringLiteral("127.0.0.1");
    AppleServers::setCurrent(servers);
    CatalogInstaller i;
    i.title = QStringLiteral("macOS Killed");
    i.version = QStringLiteral("15.1");
    i.build = QStringLiteral("24B83");
    i.url = QUrl(QString::fromUtf8(url));
    return i;
}

[[noreturn]] void sayAndWait(const char *word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
    for (;;)
        QTest::qWait(1000);
}

TEST(DownloadManagerChild, PausesADownloadAndWaitsToBeKilled)
{
    const auto i = childInstaller();
    if (!i)
        GTEST_SKIP() << "run as its own process by KilledProcessFindsItsPausedDownloadAtTheNextLaunch";
    DownloadManager manager;
    manager.startDownload(*i);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const QFileInfo &info : QDir(DownloadSession::stagingFolder()).entryInfoList(QDir::Files))
            if (info.size() > 0)
                return true;
        return false;
    }, 20000));
    manager.pause(i->id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.activeDownloads().value(i->id()).statusMessage == "Paused"; },
                                20000));
    sayAndWait("paused");
}

TEST(DownloadManagerChild, ReachesTheChecksAndWaitsToBeKilled)
{
    const auto i = childInstaller();
    if (!i)
        GTEST_SKIP() << "run as its own process by KilledProcessFinishesTheChecksAtTheNextLaunch";
    DownloadManager manager;
    manager.startDownload(*i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.activeDownloads().value(i->id()).isFinishing; }, 20000));
    sayAndWait("finishing");
}

// Runs `childTest` of this program on the installer until it says `word`.
std::unique_ptr<QProcess> startChild(const QString &childTest, const CatalogInstaller &i, const QByteArray &word)
{
    auto child = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildDownload), i.url.toString());
    child->setProcessEnvironment(environment);
    child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + childTest});
    if (!child->waitForStarted(10000))
        return nullptr;
    QByteArray said;
    const bool spoke = QTest::qWaitFor([&] {
        said += child->readAllStandardOutput();
        return said.contains(word + '\n') || child->state() != QProcess::Running;
    }, 60000) && said.contains(word + '\n');
    EXPECT_TRUE(spoke) << said.toStdString();
    return spoke ? std::move(child) : nullptr;
}

void killChild(QProcess &child)
{
    // An ended child's id reads 0, which would name this test's whole
    // process group. One that ends meanwhile keeps its id until collected.
    ASSERT_EQ(child.state(), QProcess::Running) << "the child ended before it was killed";
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGKILL), 0);
    ASSERT_TRUE(hasEnded(child, 10000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
}

// A process killed after a pause, with no chance to save anything at quit:
// the next launch still lists the download and continues it where it
// stopped; temporary files of saves the kill cut short are removed.
TEST_F(DownloadManagerTest, KilledProcessFindsItsPausedDownloadAtTheNextLaunch)
{
    const CatalogInstaller i = installer(QStringLiteral("slow/killed.pkg"));
    manager.reset();
    const auto child = startChild(QStringLiteral("DownloadManagerChild.PausesADownloadAndWaitsToBeKilled"), i, "paused");
    ASSERT_TRUE(child);

    // The file lists the download before anything ends the process.
    const QString file = DownloadManager::pendingDownloadsFileURL()->toLocalFile();
    const bool listed = QTest::qWaitFor([&] {
        const QVariantList entries = pendingEntries();
        return entries.size() == 1 && entries.first().toMap().value(QStringLiteral("id")).toString() == i.id();
    }, 15000);
    EXPECT_TRUE(listed);
    killChild(*child);

    // What a save cut short by a kill leaves, beside both files.
    const QString defaults = UserDefaults::defaultFilePath();
    ASSERT_TRUE(defaults.startsWith(world.root()));
    QDir().mkpath(QFileInfo(defaults).absolutePath());
    const QStringList leftovers = {file + QStringLiteral(".aB3xY9"), defaults + QStringLiteral(".Qw12Er")};
    const QStringList kept = {file + QStringLiteral(".previous"), defaults + QStringLiteral(".old")};
    for (const QString &path : leftovers + kept) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("half");
    }

    // The next launch.
    relaunch();
    const QString testDefaults = UserDefaults::standard().filePath();
    UserDefaults::standard().setFilePath(defaults);
    UserDefaults::standard().setFilePath(testDefaults);
    for (const QString &path : leftovers)
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
    for (const QString &path : kept)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    const auto restored = row(i.id());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->isPaused);
    EXPECT_EQ(restored->statusMessage, QStringLiteral("Paused — press play to continue where it left off"));
    const auto data = manager->resumeData(i.id());
    ASSERT_TRUE(data);
    const qint64 offset = DownloadResumeData::decode(*data)->bytes;
    EXPECT_GT(offset, 0);
    const qsizetype before = requestsFor(i).size();
    manager->resume(i.id());
    ASSERT_TRUE(waitForRequests(i, before + 1));
    EXPECT_EQ(requestsFor(i).last().range, QStringLiteral("bytes=%1-").arg(offset));
    cancelAll();
}

// A process killed while its download's package is being checked: the next
// launch lists the download and finishes the checks from the file on disk,
// without a new transfer. Files of the staging folder that no download
// names are removed.
TEST_F(DownloadManagerTest, KilledProcessFinishesTheChecksAtTheNextLaunch)
{
    const CatalogInstaller i = installer(QStringLiteral("checked.pkg"), 2 * 1000 * 1000);
    QFile served(server.documentRoot() + QStringLiteral("/checked.pkg"));
    ASSERT_TRUE(served.open(QIODevice::ReadOnly));
    manager.reset();
    ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("pkgutil")}).exitCode, 0);
    const auto child = startChild(QStringLiteral("DownloadManagerChild.ReachesTheChecksAndWaitsToBeKilled"), i,
                                  "finishing");
    ASSERT_TRUE(child);
    QString staged;
    const bool listed = QTest::qWaitFor([&] {
        const QVariantList entries = pendingEntries();
        staged = entries.value(0).toMap().value(QStringLiteral("stagedFile")).toString();
        return entries.size() == 1 && !staged.isEmpty();
    }, 15000);
    killChild(*child);
    ASSERT_EQ(world.macsim({QStringLiteral("release"), QStringLiteral("pkgutil")}).exitCode, 0);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(QFile::exists(staged));
    // What a crash during other transfers leaves.
    const QString folder = DownloadSession::stagingFolder();
    const QStringList orphans = {folder + QStringLiteral("/download-orphan.partial"), folder + QStringLiteral("/orphan.pkg")};
    for (const QString &path : orphans) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("left");
    }

    const qsizetype requested = requestsFor(i).size();
    relaunch();
    const auto restored = row(i.id());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->isFinishing);
    EXPECT_FALSE(restored->isPaused);
    for (const QString &path : orphans)
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !callbacksFor(i.id()).isEmpty(); }, 30000)) << status(i.id()).toStdString();
    // The served bytes are no package of Apple's: saved, and not installed.
    const QString saved = DownloadManager::downloadFolder(std::nullopt).toLocalFile() + QLatin1Char('/')
                          + DownloadManager::savedPackageName(restored->title, restored->version, restored->build);
    EXPECT_EQ(status(i.id()), QStringLiteral("Failed: Saved to ") + saved
                                  + QStringLiteral(", but the package isn't signed by Apple, so it won't be installed "
                                                   "automatically."));
    QFile savedFile(saved);
    ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(savedFile.readAll() == served.readAll());
    EXPECT_EQ(requestsFor(i).size(), requested);
    EXPECT_TRUE(stagedFiles().isEmpty()) << stagedFiles().join(' ').toStdString();
}

// Another process downloading into the same temporary folder (the same user
// on another state folder, or a temporary folder that is not the user's
// own) keeps its claim on it while it runs: a launch meanwhile removes
// nothing there, however much looks left over; once that process has ended,
// the next launch does.
TEST_F(DownloadManagerTest, ALaunchWhileAnotherCopyUsesTheTemporaryFolderRemovesNothing)
{
    const CatalogInstaller i = installer(QStringLiteral("slow/shared.pkg"));
    manager.reset();
    const auto child = startChild(QStringLiteral("DownloadManagerChild.PausesADownloadAndWaitsToBeKilled"), i, "paused");
    ASSERT_TRUE(child);
    const QStringList unnamed = {DownloadSession::stagingFolder() + QStringLiteral("/download-other.partial"),
                                 SystemPaths::temporaryDirectory() + QStringLiteral("/FernolithLegacyInstall-Other/a.pkg")};
    for (const QString &path : unnamed) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("in use");
    }

    relaunch();
    for (const QString &path : unnamed)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();

    killChild(*child);
    relaunch();
    EXPECT_FALSE(QFileInfo::exists(unnamed[0]));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(unnamed[1]).absolutePath()));
    cancelAll();
}

TEST_F(DownloadManagerTest, PendingFileIsReadOnceAndAllOrNothing)
{
    const QString file = DownloadManager::pendingDownloadsFileURL()->toLocalFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    QDir().mkpath(DownloadSession::stagingFolder());
    const QString partial = DownloadSession::stagingFolder() + QStringLiteral("/download-kept.partial");
    const QUrl url = server.url(QStringLiteral("slow/r.pkg"));
    auto resumeFor = [&](const QUrl &u) {
        DownloadResumeData data;
        data.url = u;
        data.etag = QStringLiteral("\"1\"");
        data.bytes = 100;
        data.file = partial;
        return data.encode();
    };
    auto entry = [&](const QString &title) {
        return QVariantMap{{QStringLiteral("id"), url.toString()},
                           {QStringLiteral("url"), url.toString()},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("version"), QStringLiteral("15.1")},
                           {QStringLiteral("build"), QStringLiteral("24B83")},
                           {QStringLiteral("totalSize"), qint64(5)},
                           {QStringLiteral("progress"), 33.0},
                           {QStringLiteral("resumeData"), resumeFor(url)}};
    };
    auto without = [](QVariantMap m, const QString &key) {
        m.remove(key);
        return m;
    };
    auto with = [](QVariantMap m, const QString &key, const QVariant &value) {
        m.insert(key, value);
        return m;
    };
    auto plist = [](const QVariantList &entries) { return Plist::serialize(entries, Plist::Format::Binary); };
    struct Case {
        QString name;
        QByteArray bytes;
        std::optional<QString> restoredTitle;
        bool resumeDataKept = true;
        bool failed = false; // restored as a failure rather than paused
    };
    const Case cases[] = {
        {QStringLiteral("not a property list"), QByteArray("hello"), std::nullopt},
        {QStringLiteral("not an array"), Plist::serialize(entry(QStringLiteral("T")), Plist::Format::Binary), std::nullopt},
        {QStringLiteral("no resume data"),
         plist({entry(QStringLiteral("T")), without(entry(QStringLiteral("U")), QStringLiteral("resumeData"))}),
         std::nullopt},
        {QStringLiteral("progress as text"),
         plist({with(entry(QStringLiteral("T")), QStringLiteral("progress"), QStringLiteral("33"))}), std::nullopt},
        {QStringLiteral("URL not a URL"),
         plist({with(entry(QStringLiteral("T")), QStringLiteral("url"), qint64(4))}), std::nullopt},
        {QStringLiteral("an extra key"),
         plist({with(entry(QStringLiteral("T")), QStringLiteral("future"), QStringLiteral("x"))}), QStringLiteral("T")},
        {QStringLiteral("the later of two wins"), plist({entry(QStringLiteral("T")), entry(QStringLiteral("Later"))}),
         QStringLiteral("Later")},
        {QStringLiteral("XML is a property list too"), Plist::serialize(QVariantList{entry(QStringLiteral("X"))}),
         QStringLiteral("X")},
        {QStringLiteral("not Apple's server"),
         plist({with(with(entry(QStringLiteral("T")), QStringLiteral("url"), QStringLiteral("http://localhost/r.pkg")),
                     QStringLiteral("id"), QStringLiteral("http://localhost/r.pkg"))}),
         std::nullopt},
        // Resume data naming another address is not used: play starts over.
        {QStringLiteral("resume data of another URL"),
         plist({with(entry(QStringLiteral("T")), QStringLiteral("resumeData"),
                     resumeFor(server.url(QStringLiteral("other.pkg"))))}),
         QStringLiteral("T"), false},
        // A failed download that kept its bytes comes back failed; one
        // whose bytes cannot be continued has nothing to come back for.
        {QStringLiteral("a failure with its bytes"),
         plist({with(entry(QStringLiteral("T")), QStringLiteral("failureMessage"),
                     QStringLiteral("The network connection was lost."))}),
         QStringLiteral("T"), true, true},
        {QStringLiteral("a failure that is no text"),
         plist({with(entry(QStringLiteral("T")), QStringLiteral("failureMessage"), qint64(4))}), std::nullopt},
        {QStringLiteral("a failure whose bytes belong to another URL"),
         plist({with(with(entry(QStringLiteral("T")), QStringLiteral("failureMessage"), QStringLiteral("Lost.")),
                     QStringLiteral("resumeData"), resumeFor(server.url(QStringLiteral("other.pkg"))))}),
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QFile p(partial);
        ASSERT_TRUE(p.open(QIODevice::WriteOnly));
        p.write(QByteArray(100, 'x'));
        p.close();
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        relaunch();
        // The partial file stays only for a download that goes on with it.
        const bool continued = c.restoredTitle && c.resumeDataKept;
        EXPECT_EQ(QFile::exists(partial), continued);
        // A file that does not decode goes at once; one that does stays as
        // long as it lists a download that can continue.
        if (!c.restoredTitle)
            EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(file); }, 5000));
        else if (c.resumeDataKept)
            EXPECT_TRUE(QFile::exists(file));
        else
            EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(file); }, 5000));
        EXPECT_EQ(manager->activeDownloads().size(), c.restoredTitle ? 1 : 0);
        if (c.restoredTitle) {
            const auto restored = row(url.toString());
            ASSERT_TRUE(restored);
            EXPECT_EQ(restored->title, *c.restoredTitle);
            EXPECT_EQ(restored->progress, 33.0);
            EXPECT_FALSE(restored->customDownloadPath.has_value());
            EXPECT_EQ(manager->resumeData(url.toString()).has_value(), c.resumeDataKept);
            EXPECT_EQ(restored->isFailed, c.failed);
            EXPECT_EQ(restored->isPaused, !c.failed);
            EXPECT_EQ(restored->statusMessage, c.failed ? QStringLiteral("Failed: The network connection was lost.")
                                                        : QStringLiteral("Paused — press play to continue where it "
                                                                         "left off"));
        }
    }
    // Nothing to read: nothing restored, nothing shown.
    relaunch();
    EXPECT_TRUE(manager->activeDownloads().isEmpty());
}

} // namespace
