#include "Catalog/DownloadManager.h"
#include "Catalog/IntegrityVerifier.h"
#include "Catalog/URLError.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/Notifications.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/TemporaryFolderClaim.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/DockProgressManager.h"
#include "Services/HistoryStore.h"
#include "Services/Utilities.h"
#include "support/DownloadServer.h"
#include "support/MacWorld.h"
#include "support/QStringPrinting.h"
#include "support/ScriptedHttpServer.h"
#include "Views/Main/DownloadTaskRow.h"
#include "Views/Sheets/DownloaderView.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <QToolButton>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using Snapshot = DownloadManager::ProgressSnapshot;

TEST(DownloadTransferRules, TimeRemainingInHoursAndMinutes)
{
    const std::pair<double, QString> cases[] = {
        {0, QStringLiteral("0m")},        {59.9, QStringLiteral("0m")},     {60, QStringLiteral("1m")},
        {12 * 60 + 30, QStringLiteral("12m")}, {3600, QStringLiteral("1h")}, {3900, QStringLiteral("1h 5m")},
        {86399, QStringLiteral("23h 59m")}, {-1, QString()},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(DownloadManager::timeRemainingFormatter(seconds), text) << seconds;
}

TEST(DownloadTransferRules, StatusTextParts)
{
    struct Case {
        Snapshot snapshot;
        QString text;
    };
    auto snap = [](qint64 written, qint64 total, double speed, std::optional<double> eta,
                   std::optional<QString> part = std::nullopt) {
        Snapshot s;
        s.written = written;
        s.displayTotal = total;
        s.speed = speed;
        s.eta = eta;
        s.partLabel = part;
        return s;
    };
    const Case cases[] = {
        {snap(0, 0, 0, std::nullopt), QStringLiteral("Downloading: 0 bytes of 0 bytes")},
        {snap(1500000000, 12000000000, 0, std::nullopt), QStringLiteral("Downloading: 1.50 GB of 12.00 GB")},
        {snap(5000000, 12000000, 2500000.9, 3900),
         QStringLiteral("Downloading: 5 MB of 12 MB (3 MB/s) - 1h 5m remaining")},
        {snap(12000000, 12000000, 1000, std::nullopt), QStringLiteral("Downloading: 12 MB of 12 MB (1 KB/s)")},
        {snap(1000, 2000, 999, 86400), QStringLiteral("Downloading: 1 KB of 2 KB (999 bytes/s)")},
        {snap(1000, 2000, 999, 0), QStringLiteral("Downloading: 1 KB of 2 KB (999 bytes/s)")},
        {snap(1000, 2000, 999, 30), QStringLiteral("Downloading: 1 KB of 2 KB (999 bytes/s) - 0m remaining")},
        {snap(1000, 2000, 0, 120, QStringLiteral("Part 2 of 4")),
         QStringLiteral("Part 2 of 4 — Downloading: 1 KB of 2 KB - 2m remaining")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DownloadManager::statusText(c.snapshot), c.text) << c.text.toStdString();
}

// One write callback after another on the same bookkeeping: the speed is
// sampled every 0.5 s and smoothed 0.3 / 0.7, rows are updated at most
// every 0.25 s, and a sample with bytes flowing clears the attempt count.
TEST(DownloadTransferRules, SnapshotsSampleSmoothAndThrottle)
{
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    DownloadManager::TransferMeta meta;
    meta.catalogSize = 1000;
    meta.sampleTime = t0;
    meta.lastUIUpdate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    meta.retryCount = 3;
    struct Step {
        int ms;           // since t0
        qint64 written;   // the task's total
        int retryCountBefore; // -1: as it is
        bool shown;
        double speed;     // the bookkeeping's smoothed speed afterwards
        int retryCountAfter;
        std::optional<double> eta;
    };
    const Step steps[] = {
        {100, 100, -1, true, 0, 3, std::nullopt},   // the first update always shows
        {200, 200, -1, false, 0, 3, std::nullopt},  // 0.1 s after the last one
        {350, 300, -1, true, 0, 3, std::nullopt},   // 0.25 s after it
        {500, 500, -1, false, 1000, 0, std::nullopt}, // first sample: 500 bytes in 0.5 s
        {600, 600, -1, true, 1000, 0, 0.4},
        {1000, 600, -1, true, 0.3 * 200 + 0.7 * 1000, 0, 400 / 760.0}, // 100 bytes in 0.5 s
        {1400, 600, 2, true, 760, 2, 400 / 760.0},  // no sample yet (0.4 s)
        {1500, 600, -1, false, 0.7 * 760, 2, std::nullopt}, // nothing flowed: the count stays
        {1650, 1000, -1, true, 0.7 * 760, 2, std::nullopt}, // all in: no time remaining
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.ms);
        if (step.retryCountBefore >= 0)
            meta.retryCount = step.retryCountBefore;
        const auto snapshot = DownloadManager::nextProgressSnapshot(meta, nullptr, step.written, 1000, t0.addMSecs(step.ms));
        EXPECT_NEAR(meta.smoothedSpeed, step.speed, 1e-6);
        EXPECT_EQ(meta.retryCount, step.retryCountAfter);
        EXPECT_EQ(meta.expectedTotal, 1000);
        ASSERT_EQ(snapshot.has_value(), step.shown);
        if (!snapshot)
            continue;
        EXPECT_EQ(meta.lastUIUpdate, t0.addMSecs(step.ms));
        EXPECT_EQ(snapshot->time, t0.addMSecs(step.ms));
        EXPECT_DOUBLE_EQ(snapshot->percent, step.written / 10.0);
        EXPECT_EQ(snapshot->written, step.written);
        EXPECT_EQ(snapshot->displayTotal, 1000);
        EXPECT_NEAR(snapshot->speed, step.speed, 1e-6);
        ASSERT_EQ(snapshot->eta.has_value(), step.eta.has_value());
        if (step.eta) {
            EXPECT_NEAR(*snapshot->eta, *step.eta, 1e-6);
        }
        EXPECT_FALSE(snapshot->partLabel.has_value());
    }
}

// What one snapshot shows of the lengths the catalog and the server give.
TEST(DownloadTransferRules, SnapshotTotalsAndCaps)
{
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    LegacyAssemblyJob job;
    job.completedBytes = 900;
    job.totalComponentCount = 4;
    job.pendingComponents = {CatalogPackageComponent{}};
    struct Case {
        QString name;
        qint64 catalogSize;
        bool legacy;
        qint64 written;
        qint64 expected; // the server's, 0 or -1 when it sent none
        double percent;
        qint64 displayTotal;
        qint64 expectedTotal; // stored
        std::optional<double> eta;
        std::optional<QString> partLabel;
    };
    const Case cases[] = {
        {"server's length over the catalog's", 2000, false, 500, 1000, 50, 2000, 1000, 0.5, std::nullopt},
        {"no length, no catalog size", 0, false, 500, -1, 0, 0, 0, std::nullopt, std::nullopt},
        {"no length: the catalog's", 2000, false, 500, 0, 25, 2000, 0, 1.5, std::nullopt},
        {"more than announced", 1000, false, 1500, 1000, 100, 1000, 1000, std::nullopt, std::nullopt},
        {"a part never passes 98", 1000, true, 200, 200, 98, 1000, 0, std::nullopt, QStringLiteral("Part 3 of 4")},
        {"a part on its way", 2000, true, 100, 200, 50, 2000, 0, 1.0, QStringLiteral("Part 3 of 4")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        DownloadManager::TransferMeta meta;
        meta.catalogSize = c.catalogSize;
        meta.sampleTime = t0;
        meta.smoothedSpeed = 1000;
        meta.lastUIUpdate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        const auto snapshot =
            DownloadManager::nextProgressSnapshot(meta, c.legacy ? &job : nullptr, c.written, c.expected, t0.addMSecs(100));
        ASSERT_TRUE(snapshot);
        EXPECT_DOUBLE_EQ(snapshot->percent, c.percent);
        EXPECT_EQ(snapshot->written, (c.legacy ? job.completedBytes : 0) + c.written);
        EXPECT_EQ(snapshot->displayTotal, c.displayTotal);
        EXPECT_EQ(meta.expectedTotal, c.expectedTotal);
        EXPECT_EQ(snapshot->eta.has_value(), c.eta.has_value());
        if (c.eta && snapshot->eta) {
            EXPECT_NEAR(*snapshot->eta, *c.eta, 1e-9);
        }
        EXPECT_EQ(snapshot->partLabel, c.partLabel);
    }
}

TEST(DownloadTransferRules, SignatureVerdict)
{
    const QString chain = QStringLiteral("   Certificate Chain:\n    1. Software Update\n"
                                         "    2. Apple Software Update Certification Authority\n    3. Apple Root CA\n");
    struct Case {
        QString output;
        int status;
        bool signedByApple;
    };
    const Case cases[] = {
        {QStringLiteral("   Status: signed Apple Software\n") + chain, 0, true},
        {QStringLiteral("   Status: signed Apple Software\n") + chain, 1, false},
        {QStringLiteral("   Status: signed by a certificate that has since EXPIRED\n") + chain, 1, true},
        {QStringLiteral("   Status: expired, Invalid\n") + chain, 0, false},
        {QStringLiteral("   Status: expired, No Signature\n") + chain, 0, false},
        {QStringLiteral("   Status: expired\n    1. Apple Root CA\n"), 0, false},
        {QStringLiteral("   Status: expired\n Apple Software Update Certification Authority\n"), 0, false},
        {QStringLiteral("   Status: signed apple software\n") + chain, 0, false},
        {QStringLiteral("   Status: signed by a developer certificate issued by Apple for distribution\n"), 0, false},
        {QString(), -1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DownloadManager::isSignedByApple(c.output, c.status), c.signedByApple)
            << c.output.toStdString() << " / " << c.status;
}

TEST(DownloadTransferRules, SavedPackageName)
{
    const std::tuple<QString, QString, QString, QString> cases[] = {
        {QStringLiteral("macOS Sonoma"), QStringLiteral("14.8.1"), QStringLiteral("23J30"),
         QStringLiteral("Install macOS Sonoma 14.8.1 (23J30).pkg")},
        {QStringLiteral("Install macOS Tahoe"), QStringLiteral("26.1"), QStringLiteral("25B78"),
         QStringLiteral("Install macOS Tahoe 26.1 (25B78).pkg")},
        {QStringLiteral("install macOS"), QStringLiteral("1"), QStringLiteral("2"),
         QStringLiteral("Install install macOS 1 (2).pkg")},
        {QStringLiteral("../a/b"), QStringLiteral("1:2"), QStringLiteral("x\\y"),
         QStringLiteral("Install ..-a-b 1-2 (x-y).pkg")},
    };
    for (const auto &[title, version, build, name] : cases)
        EXPECT_EQ(DownloadManager::savedPackageName(title, version, build), name);
}

TEST(DownloadTransferRules, TransientErrors)
{
    for (int code : {-1001, -1005, -1009, -1004, -1003, -1006})
        EXPECT_TRUE(DownloadManager::isTransientNetworkError({URLError::kDomain, code, QString()})) << code;
    for (int code : {-999, -1, -1011, -1200})
        EXPECT_FALSE(DownloadManager::isTransientNetworkError({URLError::kDomain, code, QString()})) << code;
    EXPECT_FALSE(DownloadManager::isTransientNetworkError({QStringLiteral("other"), -1005, QString()}));
}

// pkgutil's stand-in on sample packages, read through the real check.
TEST(DownloadTransferSignature, PackagesOfEveryKind)
{
    MacWorld world;
    ASSERT_TRUE(world.isValid());
    const QString folder = world.path(QStringLiteral("/private/tmp/sig"));
    struct Case {
        QString kind;
        bool tamper;
        int status;
        QString statusLine;
        bool signedByApple;
    };
    const Case cases[] = {
        {QStringLiteral("apple"), false, 0, QStringLiteral("   Status: signed Apple Software"), true},
        {QStringLiteral("apple-expired"), false, 1, QStringLiteral("expired"), true},
        {QStringLiteral("developer"), false, 0, QStringLiteral("Developer ID Certification Authority"), false},
        {QStringLiteral("none"), false, 1, QStringLiteral("   Status: no signature"), false},
        {QStringLiteral("apple"), true, 1, QStringLiteral("invalid"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind.toStdString() + (c.tamper ? " tampered" : ""));
        const QString file = folder + QLatin1Char('/') + c.kind + (c.tamper ? QStringLiteral("-t") : QString())
                             + QStringLiteral(".pkg");
        ASSERT_EQ(world.macsim({QStringLiteral("make-package"), file, QStringLiteral("--signature"), c.kind}).exitCode, 0);
        if (c.tamper) {
            ASSERT_EQ(world.macsim({QStringLiteral("tamper-package"), file}).exitCode, 0);
        }
        const auto [status, output] = DownloadManager::checkPackageSignature(QUrl::fromLocalFile(file));
        EXPECT_EQ(status, c.status) << output.toStdString();
        EXPECT_TRUE(output.startsWith(QStringLiteral("Package \"%1\":\n").arg(QFileInfo(file).fileName())));
        EXPECT_TRUE(output.contains(c.statusLine)) << output.toStdString();
        EXPECT_EQ(DownloadManager::isSignedByApple(output, status), c.signedByApple) << output.toStdString();
    }
    // A tool that cannot start.
    QFile::remove(world.path(QStringLiteral("/usr/sbin/pkgutil")));
    const auto [status, output] = DownloadManager::checkPackageSignature(QUrl::fromLocalFile(folder + "/apple.pkg"));
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(output.isEmpty());
}

class DownloadTransferTest : public ::testing::Test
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
        UserDefaults::standard().removeObject(AppSettings::Keys::downloadPath);
        previousCenter = Notifications::setCurrentCenter(&center);
        makeManager();
    }
    // A manager of its own, whose rows' texts and ends are recorded.
    void makeManager(DownloadSession::Configuration configuration = {})
    {
        if (manager) {
            for (const QString &id : manager->activeDownloads().keys())
                manager->cancel(id);
            Dispatch::waitForGlobalIdle();
        }
        manager = std::make_unique<DownloadManager>(configuration);
        QObject::connect(manager.get(), &DownloadManager::activeDownloadsChanged, manager.get(), [this] {
            if (!manager) // one that is going
                return;
            for (const DownloadState &state : manager->activeDownloads()) {
                QStringList &seen = statusHistory[state.id];
                if (seen.isEmpty() || seen.last() != state.statusMessage)
                    seen.append(state.statusMessage);
            }
        });
        manager->onDownloadCompleted = [this](const QString &id, const DownloadResult &result) {
            callbacks.append({id, result});
        };
    }
    void TearDown() override
    {
        for (const QString &id : manager->activeDownloads().keys())
            manager->cancel(id);
        Dispatch::waitForGlobalIdle();
        QTest::qWait(50);
        manager.reset();
        AppleServers::setCurrent(std::nullopt);
        Notifications::setCurrentCenter(previousCenter);
    }

    // A sample package served at `path`, and the catalog entry for it.
    CatalogInstaller package(const QString &path, const QString &signature = QStringLiteral("apple"))
    {
        const QString file = server.documentRoot() + QLatin1Char('/') + path;
        served = makePackage(file, signature);
        return entryFor(server.url(path));
    }
    // A sample package of `size` bytes at `file`: its bytes.
    QByteArray makePackage(const QString &file, const QString &signature = QStringLiteral("apple"),
                           qint64 size = 300000)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        EXPECT_EQ(world.macsim({QStringLiteral("make-package"), file, QStringLiteral("--signature"), signature,
                                QStringLiteral("--size"), QString::number(size)})
                      .exitCode,
                  0);
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // The catalog entry of `served` at `url`.
    CatalogInstaller entryFor(const QUrl &url) const
    {
        CatalogInstaller out;
        out.title = QStringLiteral("macOS Sonoma");
        out.version = QStringLiteral("14.8.1");
        out.build = QStringLiteral("23J30");
        out.url = url;
        out.size = served.size();
        out.digestSHA1 = QString::fromLatin1(QCryptographicHash::hash(served, QCryptographicHash::Sha1).toHex());
        return out;
    }
    // A sample package served by the scripted server as /files/NAME.
    void putPackage(ScriptedHttpServer &scripted, const QString &name, const QString &signature = QStringLiteral("apple"))
    {
        served = makePackage(world.path(QStringLiteral("/private/tmp/served/") + name), signature);
        EXPECT_TRUE(scripted.put(name, served));
    }
    bool savedEqualsServed(const CatalogInstaller &i) const
    {
        QFile saved(savedPath(i));
        return saved.open(QIODevice::ReadOnly) && saved.readAll() == served;
    }
    QString status(const QString &id) const
    {
        const auto &rows = manager->activeDownloads();
        return rows.contains(id) ? rows.value(id).statusMessage : QStringLiteral("<gone>");
    }
    bool waitForStatus(const QString &id, const QString &text, int ms = 20000)
    {
        const bool ok = QTest::qWaitFor([&] { return status(id) == text; }, ms);
        if (!ok)
            ADD_FAILURE() << "status is " << status(id).toStdString();
        return ok;
    }
    QString savedPath(const CatalogInstaller &i) const
    {
        return SystemPaths::downloads() + QLatin1Char('/') + DownloadManager::savedPackageName(i.title, i.version, i.build);
    }
    // Keeps the main thread from running anything sent to it until `done`
    // holds (or a minute has passed), as a main thread busy elsewhere would.
    static bool holdMainThreadUntil(const std::function<bool()> &done)
    {
        QDeadlineTimer deadline(60000);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(5);
        }
        return true;
    }
    // The bytes the id's resume data names when its partial file holds the
    // start of the served package up to there; -1 otherwise.
    qint64 keptBytes(const QString &id) const
    {
        const auto data = manager->resumeData(id);
        const auto resume = data ? DownloadResumeData::decode(*data) : std::nullopt;
        QFile partial(resume ? resume->file : QString());
        if (!partial.open(QIODevice::ReadOnly) || partial.readAll() != served.left(resume->bytes))
            return -1;
        return resume->bytes;
    }
    QStringList stagedPackages() const
    {
        return QDir(DownloadSession::stagingFolder()).entryList({QStringLiteral("*.pkg")}, QDir::Files);
    }

    MacWorld world;
    DownloadServer server{400};
    Notifications::RecordingCenter center;
    Notifications::Center *previousCenter = nullptr;
    std::unique_ptr<DownloadManager> manager;
    QList<std::pair<QString, DownloadResult>> callbacks;
    QHash<QString, QStringList> statusHistory;
    QByteArray served;
};

TEST_F(DownloadTransferTest, SignedPackageIsCheckedSavedAndCompleted)
{
    const CatalogInstaller i = package(QStringLiteral("slow/InstallAssistant.pkg"));
    // An older file at the target is replaced.
    QDir().mkpath(SystemPaths::downloads());
    QFile old(savedPath(i));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    manager->startDownload(i);
    // The main thread lags as far behind as it can: nothing sent to it runs
    // before the completion has taken the transfer away on the checks'
    // thread. Every text the checks set must still reach the row, in order.
    ASSERT_TRUE(holdMainThreadUntil([&] { return !manager->transferMeta(i.id()); }));
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
    QFile saved(savedPath(i));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll() == served);
    const QStringList seen = statusHistory.value(i.id());
    const QStringList downloading = seen.filter(QStringLiteral("Downloading: "));
    EXPECT_FALSE(downloading.isEmpty()) << seen.join(" | ").toStdString();
    EXPECT_TRUE(downloading.last().endsWith(QStringLiteral(" of 300 KB")) || downloading.last().contains(" of 300 KB "))
        << downloading.last().toStdString();
    // Signature text, integrity percentages, signature text again, the end.
    const qsizetype first = seen.indexOf(QStringLiteral("Verifying Apple's signature..."));
    const qsizetype integrity = seen.indexOf(QRegularExpression(QStringLiteral("^Verifying download integrity — \\d+%$")));
    const qsizetype again = seen.lastIndexOf(QStringLiteral("Verifying Apple's signature..."));
    EXPECT_TRUE(seen.indexOf(downloading.last()) < first && first < integrity && integrity < again
                && again == seen.size() - 2 && seen.last() == QStringLiteral("Download completed"))
        << seen.join(" | ").toStdString();
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(std::get<QUrl>(callbacks.first().second), QUrl::fromLocalFile(savedPath(i)));
    EXPECT_TRUE(stagedPackages().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(i.id()); }, 6000));
}

TEST_F(DownloadTransferTest, FailuresGiveTheirTexts)
{
    struct Case {
        QString name;
        QString signature;
        bool damage;
        QString message; // %1: the saved path
        bool savedFileStays;
    };
    const Case cases[] = {
        {QStringLiteral("unsigned"), QStringLiteral("none"), false,
         QStringLiteral("Saved to %1, but the package isn't signed by Apple, so it won't be installed automatically."),
         true},
        {QStringLiteral("developer"), QStringLiteral("developer"), false,
         QStringLiteral("Saved to %1, but the package isn't signed by Apple, so it won't be installed automatically."),
         true},
        {QStringLiteral("damaged"), QStringLiteral("apple"), true,
         QStringLiteral("The download is damaged (The file's SHA-1 doesn't match Apple's) and was deleted. Please "
                        "download it again."),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        callbacks.clear();
        CatalogInstaller i = package(c.name + QStringLiteral(".pkg"), c.signature);
        i.title = QStringLiteral("macOS ") + c.name;
        if (c.damage)
            i.digestSHA1 = QString(40, QLatin1Char('0'));
        manager->startDownload(i);
        const QString message = c.savedFileStays ? c.message.arg(savedPath(i)) : c.message;
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Failed: ") + message));
        EXPECT_EQ(QFile::exists(savedPath(i)), c.savedFileStays);
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_TRUE(std::holds_alternative<OperationError>(callbacks.first().second));
        EXPECT_TRUE(stagedPackages().isEmpty());
    }
}

// Saving fails: the staged package goes, and what stood at the target
// stays as it was, with no temporary file left beside it.
TEST_F(DownloadTransferTest, SaveFailuresLeaveTheTargetAsItWas)
{
    const QString base = world.path(QStringLiteral("/private/tmp/save"));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/taken")));
    QFile blocker(base + QStringLiteral("/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct Case {
        QString folder;
        QString message;
    };
    const Case cases[] = {
        {base + QStringLiteral("/blocker/Downloads"),
         QStringLiteral("Failed: Could not save the installer: The folder “Downloads” couldn’t be created.")},
        // A folder by the package's name holds the target.
        {base + QStringLiteral("/taken"), QStringLiteral("Failed: Could not save the installer: Is a directory")},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        CatalogInstaller i = package(QStringLiteral("save%1.pkg").arg(++n));
        const QString target = c.folder + QLatin1Char('/') + DownloadManager::savedPackageName(i.title, i.version, i.build);
        if (c.folder.endsWith(QLatin1String("/taken"))) {
            ASSERT_TRUE(QDir().mkpath(target));
            QFile kept(target + QStringLiteral("/kept"));
            ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        }
        manager->startDownload(i, QUrl::fromLocalFile(c.folder));
        ASSERT_TRUE(waitForStatus(i.id(), c.message));
        EXPECT_TRUE(stagedPackages().isEmpty());
        if (c.folder.endsWith(QLatin1String("/taken"))) {
            EXPECT_TRUE(QFile::exists(target + QStringLiteral("/kept")));
            EXPECT_EQ(QDir(c.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList{QFileInfo(target).fileName()});
        }
    }
}

TEST_F(DownloadTransferTest, HttpStatusesAndLengthsOfAFinishedTransfer)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    putPackage(scripted, QStringLiteral("p.pkg"));
    const QString httpFailure =
        QStringLiteral("Failed: Apple's server responded with HTTP %1. Try again later or refresh the catalog.");
    struct Case {
        QString path;
        qint64 catalogSize; // -1: the served package's
        QString end;
    };
    const Case cases[] = {
        {QStringLiteral("/answer/299/p.pkg/a.pkg"), -1, QStringLiteral("Download completed")},
        {QStringLiteral("/answer/206/p.pkg/a.pkg"), -1, QStringLiteral("Download completed")},
        {QStringLiteral("/answer/300/p.pkg/a.pkg"), -1, httpFailure.arg(300)},
        {QStringLiteral("/answer/199/p.pkg/a.pkg"), -1, httpFailure.arg(199)},
        {QStringLiteral("/status/404/a.pkg"), -1, httpFailure.arg(404)},
        {QStringLiteral("/status/500/a.pkg"), -1, httpFailure.arg(500)},
        // Fewer bytes than the server announced.
        {QStringLiteral("/short/1500/4000/a.pkg"), 4000,
         QStringLiteral("Failed: The download ended early (2 KB of 4 KB). Try again.")},
        // No length at all: nothing to check it against, and the package is
        // whole.
        {QStringLiteral("/nolength/p.pkg/a.pkg"), 0, QStringLiteral("Download completed")},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        callbacks.clear();
        CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + c.path));
        i.version = QString::number(++n); // a download and a saved name of its own
        if (c.catalogSize >= 0) {
            i.size = c.catalogSize;
            i.digestSHA1.reset();
        }
        manager->startDownload(i);
        EXPECT_TRUE(waitForStatus(i.id(), c.end));
        const bool completed = c.end == QStringLiteral("Download completed");
        EXPECT_EQ(QFile::exists(savedPath(i)), completed);
        if (completed) {
            EXPECT_TRUE(savedEqualsServed(i));
        }
        EXPECT_TRUE(stagedPackages().isEmpty());
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_EQ(std::holds_alternative<QUrl>(callbacks.first().second), completed);
        if (c.catalogSize == 0) {
            // Without any length the row shows no share, a total of 0 and
            // no time remaining while bytes arrive.
            const QStringList downloading = statusHistory.value(i.id()).filter(QStringLiteral("Downloading: "));
            ASSERT_FALSE(downloading.isEmpty());
            for (const QString &text : downloading) {
                EXPECT_TRUE(text.contains(QStringLiteral(" of 0 bytes"))) << text.toStdString();
                EXPECT_FALSE(text.contains(QStringLiteral("remaining"))) << text.toStdString();
            }
        }
    }
}

// The server drops the connection partway: the row waits for its retry and
// the transfer continues from the byte it reached, asked for with a range.
TEST_F(DownloadTransferTest, LostConnectionContinuesWhereItStopped)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    putPackage(scripted, QStringLiteral("p.pkg"));
    std::function<void()> pending;
    QList<int> delays;
    manager->setRetryTimer([&](int seconds, std::function<void()> fire) {
        delays.append(seconds);
        pending = std::move(fire);
    });
    const CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/drop/100000/p.pkg/a.pkg")));
    manager->startDownload(i);
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
    EXPECT_TRUE(manager->activeDownloads().value(i.id()).isPaused);
    EXPECT_EQ(manager->activeDownloads().value(i.id()).bytesPerSecond, 0);
    const auto data = manager->resumeData(i.id());
    ASSERT_TRUE(data);
    const auto resume = DownloadResumeData::decode(*data);
    ASSERT_TRUE(resume);
    EXPECT_GT(resume->bytes, 0);
    EXPECT_LE(resume->bytes, 100000);
    ASSERT_TRUE(pending);
    pending();
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
    EXPECT_EQ(delays, QList<int>{2});
    // Qt may itself send a request again from the start when its
    // connection closes before it has read the answer; ours continues.
    const QStringList ranges = scripted.ranges();
    ASSERT_GE(ranges.size(), 2);
    EXPECT_EQ(ranges.last(), QStringLiteral("bytes=%1-").arg(resume->bytes));
    EXPECT_EQ(ranges.count(QString()), ranges.size() - 1);
    EXPECT_TRUE(savedEqualsServed(i));
    EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());
}

// Bytes flowing between two lost connections start the count of attempts
// again: under a clock that moves a second per reading, every continued
// transfer takes a speed sample before its connection drops.
TEST_F(DownloadTransferTest, BytesBetweenFailuresStartTheAttemptsAgain)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    putPackage(scripted, QStringLiteral("p.pkg"));
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    std::atomic<int> readings{0};
    manager->setClock([&] { return t0.addSecs(readings++); });
    QList<int> delays;
    manager->setRetryTimer([&](int seconds, std::function<void()> fire) {
        delays.append(seconds);
        Dispatch::main(std::move(fire));
    });
    const CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/dropeach/100000/p.pkg/a.pkg")));
    manager->startDownload(i);
    const bool completed = waitForStatus(i.id(), QStringLiteral("Download completed"));
    manager->setClock(nullptr);
    ASSERT_TRUE(completed);
    EXPECT_EQ(delays, (QList<int>{2, 2}));
    // From the start, then continued twice (Qt may send a request again
    // by itself when its connection closes early).
    const QStringList ranges = scripted.ranges();
    ASSERT_FALSE(ranges.isEmpty());
    EXPECT_EQ(ranges.first(), QString());
    EXPECT_GE(QSet<QString>(ranges.begin(), ranges.end()).size(), 3) << ranges.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(ranges.last().startsWith(QStringLiteral("bytes="))) << ranges.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(statusHistory.value(i.id()).count(QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")), 2);
    EXPECT_TRUE(savedEqualsServed(i));
}

// Attempts that fail before any byte of their answer arrives keep what the
// earlier ones received: a reconnect that is refused, and a busy answer to
// a continued transfer, leave the partial file and its resume data to the
// next attempt, which continues from the same byte.
TEST_F(DownloadTransferTest, FailedAttemptsKeepTheBytesReceivedForTheNextOne)
{
    struct Case {
        QString name;
        QString route; // %1: the package's name, %2: a path of the case's own
        bool refuse;   // the server is down for the second attempt
    };
    const Case cases[] = {
        {QStringLiteral("refused"), QStringLiteral("/drop/100000/%1/%2.pkg"), true},
        {QStringLiteral("503"), QStringLiteral("/busy/503/100000/%1/%2.pkg"), false},
        {QStringLiteral("429"), QStringLiteral("/busy/429/100000/%1/%2.pkg"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        callbacks.clear();
        ScriptedHttpServer scripted;
        ASSERT_TRUE(scripted.isRunning());
        putPackage(scripted, QStringLiteral("p.pkg"));
        std::function<void()> pending;
        manager->setRetryTimer([&](int, std::function<void()> fire) { pending = std::move(fire); });
        const CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + c.route.arg(QStringLiteral("p.pkg"), c.name)));
        auto kept = [&] { return keptBytes(i.id()); };
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
        const qint64 reached = kept();
        ASSERT_GT(reached, 0);
        if (c.refuse)
            scripted.stop();
        std::exchange(pending, nullptr)();
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 4s (attempt 2 of 5)...")));
        EXPECT_EQ(kept(), reached);
        if (c.refuse) {
            ASSERT_TRUE(scripted.restart());
        }
        std::exchange(pending, nullptr)();
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
        EXPECT_EQ(scripted.ranges().last(), QStringLiteral("bytes=%1-").arg(reached));
        EXPECT_TRUE(savedEqualsServed(i));
        EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(callbacks.size(), 1);
    }
}

// An error answer to a continued transfer changes nothing on disk: the
// download fails on the answer's status, and starting it again continues
// from the bytes it had (a 416 that names no length is one).
TEST_F(DownloadTransferTest, ErrorAnswerToAContinuedTransferKeepsItsBytesForTheNextStart)
{
    for (const int answer : {403, 404, 410, 416}) {
        SCOPED_TRACE(answer);
        callbacks.clear();
        ScriptedHttpServer scripted;
        ASSERT_TRUE(scripted.isRunning());
        putPackage(scripted, QStringLiteral("p.pkg"));
        std::function<void()> pending;
        manager->setRetryTimer([&](int, std::function<void()> fire) { pending = std::move(fire); });
        // The first range request gets the answer, later ones the rest.
        const CatalogInstaller i =
            entryFor(QUrl(scripted.baseURL() + QStringLiteral("/busy/%1/100000/p.pkg/a.pkg").arg(answer)));
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
        const qint64 reached = keptBytes(i.id());
        ASSERT_GT(reached, 0);
        std::exchange(pending, nullptr)();
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Failed: Apple's server responded with HTTP %1. Try again "
                                                         "later or refresh the catalog.")
                                              .arg(answer)));
        EXPECT_EQ(keptBytes(i.id()), reached);
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_TRUE(std::holds_alternative<OperationError>(callbacks.first().second));
        EXPECT_FALSE(QFile::exists(savedPath(i)));

        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
        EXPECT_EQ(scripted.ranges(), (QStringList{QString(), QStringLiteral("bytes=%1-").arg(reached),
                                                  QStringLiteral("bytes=%1-").arg(reached)}));
        EXPECT_TRUE(savedEqualsServed(i));
        EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(callbacks.size(), 2);
        QFile::remove(savedPath(i));
    }
}

// A server gone for the whole retry period (refusing connections, closing
// each one at once, or answering nothing) fails the download on the last
// attempt's error as before, but the bytes received stay on disk with their
// resume data, also through a start that fails at once: starting it again
// continues from them, and a second start while the first is under way
// changes nothing.
TEST_F(DownloadTransferTest, ServerGoneForEveryAttemptKeepsTheBytesForTheNextStart)
{
    enum class Outage { refused, closed, silent };
    struct Case {
        QString name;
        Outage outage;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("refused"), Outage::refused, QStringLiteral("Failed: Could not connect to the server.")},
        {QStringLiteral("closed"), Outage::closed, QStringLiteral("Failed: The network connection was lost.")},
        {QStringLiteral("silent"), Outage::silent, QStringLiteral("Failed: The request timed out.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        callbacks.clear();
        DownloadSession::Configuration configuration;
        if (c.outage == Outage::silent)
            configuration.requestTimeoutMs = 1000;
        makeManager(configuration);
        ScriptedHttpServer scripted;
        ASSERT_TRUE(scripted.isRunning());
        putPackage(scripted, QStringLiteral("p.pkg"));
        std::function<void()> pending;
        manager->setRetryTimer([&](int, std::function<void()> fire) { pending = std::move(fire); });
        const CatalogInstaller i =
            entryFor(QUrl(scripted.baseURL() + QStringLiteral("/drop/100000/p.pkg/%1.pkg").arg(c.name)));
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
        const qint64 reached = keptBytes(i.id());
        ASSERT_GT(reached, 0);

        // The server goes; a listener that closes or ignores every
        // connection may take its port meanwhile.
        const quint16 port = quint16(QUrl(scripted.baseURL()).port());
        scripted.stop();
        QTcpServer stand;
        if (c.outage != Outage::refused) {
            ASSERT_TRUE(stand.listen(QHostAddress::LocalHost, port));
            QObject::connect(&stand, &QTcpServer::newConnection, &stand, [&stand, &c] {
                while (QTcpSocket *socket = stand.nextPendingConnection()) {
                    socket->setParent(&stand);
                    if (c.outage == Outage::closed)
                        socket->close();
                }
            });
        }
        // The other attempts follow at once.
        manager->setRetryTimer([](int, std::function<void()> fire) { Dispatch::main(std::move(fire)); });
        std::exchange(pending, nullptr)();
        ASSERT_TRUE(waitForStatus(i.id(), c.message, 60000));
        EXPECT_TRUE(statusHistory.value(i.id()).contains(
            QStringLiteral("Connection lost — retrying in 30s (attempt 5 of 5)...")));
        EXPECT_EQ(keptBytes(i.id()), reached);
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_TRUE(std::holds_alternative<OperationError>(callbacks.first().second));

        stand.close();
        qDeleteAll(stand.findChildren<QTcpSocket *>());
        ASSERT_TRUE(scripted.restart());
        const qsizetype before = scripted.ranges().size();
        // A start that fails at once for want of space keeps them too.
        manager->setVolumeReaders({[](const QString &) -> std::optional<qint64> { return 0; }, nullptr});
        manager->startDownload(i);
        ASSERT_TRUE(QTest::qWaitFor([&] { return callbacks.size() == 2; }, 5000));
        EXPECT_TRUE(status(i.id()).startsWith(QStringLiteral("Failed: Not enough free space on your startup disk")))
            << status(i.id()).toStdString();
        EXPECT_EQ(keptBytes(i.id()), reached);
        manager->setVolumeReaders(DownloadManager::systemVolumeReaders());
        manager->startDownload(i);
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
        EXPECT_EQ(scripted.ranges().mid(before), QStringList{QStringLiteral("bytes=%1-").arg(reached)});
        EXPECT_TRUE(savedEqualsServed(i));
        EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(callbacks.size(), 3);
        QFile::remove(savedPath(i));
    }
}

// The bytes a download kept when the server stayed gone past its retries
// outlive the application, whether it quits or is killed (the file was
// written as the row failed): the next launch, which removes what earlier
// runs left in the staging folder, spares the partial file and lists the
// download failed as it was, with its text and the card's Remove; the
// downloader offers Download again, and that start continues from the
// byte reached, with one range request, to a whole package.
TEST_F(DownloadTransferTest, FailedDownloadKeepsItsBytesAcrossARelaunch)
{
    const QString failure = QStringLiteral("Failed: Could not connect to the server.");
    const QString file = DownloadManager::pendingDownloadsFileURL()->toLocalFile();
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "killed");
        callbacks.clear();
        // Each case starts from a launch with nothing pending.
        QFile::remove(file);
        makeManager();
        ScriptedHttpServer scripted;
        ASSERT_TRUE(scripted.isRunning());
        putPackage(scripted, QStringLiteral("p.pkg"));
        std::function<void()> pending;
        manager->setRetryTimer([&](int, std::function<void()> fire) { pending = std::move(fire); });
        const CatalogInstaller i = entryFor(QUrl(
            scripted.baseURL() + QStringLiteral("/drop/100000/p.pkg/%1.pkg").arg(quit ? "quit" : "killed")));
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
        const qint64 reached = keptBytes(i.id());
        ASSERT_GT(reached, 0);
        const QString partial = DownloadResumeData::decode(*manager->resumeData(i.id()))->file;

        // The server is gone for every attempt.
        scripted.stop();
        manager->setRetryTimer([](int, std::function<void()> fire) { Dispatch::main(std::move(fire)); });
        std::exchange(pending, nullptr)();
        ASSERT_TRUE(waitForStatus(i.id(), failure, 60000));
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_EQ(keptBytes(i.id()), reached);
        if (quit) {
            manager->savePendingDownloads();
        } else {
            // Nothing is saved at a kill: the file must already list it.
            const bool listed = QTest::qWaitFor([&] {
                const auto value = Plist::readFile(file);
                for (const QVariant &entry : value ? value->toList() : QVariantList())
                    if (entry.toMap().value(QStringLiteral("id")).toString() == i.id())
                        return entry.toMap().value(QStringLiteral("failureMessage")).toString()
                               == QStringLiteral("Could not connect to the server.");
                return false;
            }, 10000);
            EXPECT_TRUE(listed);
        }
        // What an earlier run left, for the launch's clean-up to remove.
        const QString orphan = DownloadSession::stagingFolder() + QStringLiteral("/download-orphan.partial");
        {
            QFile f(orphan);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("left");
        }

        // The next launch, as the application makes it: its clean-up of
        // leftovers, then the download manager. It reports nothing anew.
        callbacks.clear();
        manager.reset();
        {
            const TemporaryFolderClaim::LaunchCleanUp cleanUp;
            makeManager();
        }
        EXPECT_FALSE(QFile::exists(orphan));
        EXPECT_TRUE(QFile::exists(partial));
        ASSERT_TRUE(manager->activeDownloads().contains(i.id()));
        const DownloadState restored = manager->activeDownloads().value(i.id());
        EXPECT_EQ(restored.statusMessage, failure);
        EXPECT_TRUE(restored.isFailed);
        EXPECT_FALSE(restored.isDownloading);
        EXPECT_EQ(manager->activeTransferCount(), 0);
        EXPECT_EQ(keptBytes(i.id()), reached);
        EXPECT_TRUE(callbacks.isEmpty());

        // What the user sees: the task's card says it failed and offers
        // Remove; the downloader's row offers Download.
        DownloadTaskRow card(restored, manager.get(), nullptr, nullptr);
        card.resize(640, card.sizeHint().height());
        card.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
        const QLabel *shown = card.findChild<QLabel *>(QStringLiteral("downloadStatus"));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->text(), failure);
        QStringList buttons;
        for (const QToolButton *b : card.buttons())
            buttons.append(b->accessibleName());
        EXPECT_EQ(buttons, QStringList{QStringLiteral("Remove macOS Sonoma")});
        DownloaderView::RowContext context;
        context.downloads = manager->activeDownloads();
        const DownloaderView::RowContent row = DownloaderView::rowContent(i, context);
        EXPECT_FALSE(row.active);
        ASSERT_FALSE(row.actions.isEmpty());
        EXPECT_EQ(row.actions.last().action, DownloaderView::Action::download);
        EXPECT_EQ(row.actions.last().toolTip, QStringLiteral("Download"));
        EXPECT_TRUE(row.actions.last().enabled);

        // Download again: it goes on from the byte reached.
        ASSERT_TRUE(scripted.restart());
        const qsizetype before = scripted.ranges().size();
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
        EXPECT_EQ(scripted.ranges().mid(before), QStringList{QStringLiteral("bytes=%1-").arg(reached)});
        EXPECT_TRUE(savedEqualsServed(i));
        EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(callbacks.size(), 1);
        QFile::remove(savedPath(i));
    }
}

// The file on the server was replaced, and the server ignores If-Range: the
// range the kept bytes ask for gets 416 naming the new file's length,
// shorter or longer than those bytes. However the download goes on (the
// user's resume after a pause, an automatic retry, a new start of the
// failed row, or that start after a relaunch that restored the row), the
// kept bytes go and exactly one request fetches the whole new file, which
// is the file saved.
TEST_F(DownloadTransferTest, FileReplacedOnTheServerIsFetchedWholeAfterA416)
{
    enum class Path { pause, automaticRetry, failedRow, relaunch };
    struct Case {
        QString name;
        Path path;
        qint64 newSize; // the first file is 300,000 bytes; 100,000 arrive
    };
    const Case cases[] = {
        {QStringLiteral("pause, shorter"), Path::pause, 40000},
        {QStringLiteral("pause, longer"), Path::pause, 200000},
        {QStringLiteral("automatic retry, shorter"), Path::automaticRetry, 40000},
        {QStringLiteral("failed row, shorter"), Path::failedRow, 40000},
        {QStringLiteral("relaunch, shorter"), Path::relaunch, 40000},
    };
    constexpr qint64 kFirstBytes = 100000;
    const QString pendingFile = DownloadManager::pendingDownloadsFileURL()->toLocalFile();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QFile::remove(pendingFile);
        makeManager();
        ScriptedHttpServer scripted;
        ASSERT_TRUE(scripted.isRunning());
        const QByteArray replacement =
            makePackage(world.path(QStringLiteral("/private/tmp/served/p.pkg.new")), QStringLiteral("apple"), c.newSize);
        ASSERT_TRUE(scripted.put(QStringLiteral("p.pkg.new"), replacement));
        putPackage(scripted, QStringLiteral("p.pkg"));
        std::function<void()> pending;
        manager->setRetryTimer([&](int, std::function<void()> fire) { pending = std::move(fire); });
        const bool paused = c.path == Path::pause;
        CatalogInstaller i = entryFor(QUrl(scripted.baseURL()
                                           + QStringLiteral("/replaced/%1/%2/p.pkg/a%3.pkg")
                                                 .arg(paused ? "hold" : "drop")
                                                 .arg(kFirstBytes)
                                                 .arg(++n)));
        // The catalog's digest is of the first file; the test compares the
        // saved bytes itself.
        i.digestSHA1.reset();
        manager->startDownload(i);

        qint64 reached = -1;
        if (paused) {
            const QDir staging(DownloadSession::stagingFolder());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    const QFileInfoList partial = staging.entryInfoList({QStringLiteral("*.partial")}, QDir::Files);
                    return partial.size() == 1 && partial.first().size() == kFirstBytes;
                },
                20000));
            manager->pause(i.id());
            ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Paused")));
            reached = keptBytes(i.id());
            ASSERT_EQ(reached, kFirstBytes);
        } else {
            ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
            reached = keptBytes(i.id());
            ASSERT_GT(reached, 0);
        }
        ASSERT_EQ(reached > c.newSize, c.newSize < kFirstBytes) << reached;
        if (c.path == Path::failedRow || c.path == Path::relaunch) {
            // The server is gone for every attempt: the row fails, keeping
            // its bytes.
            scripted.stop();
            manager->setRetryTimer([](int, std::function<void()> fire) { Dispatch::main(std::move(fire)); });
            std::exchange(pending, nullptr)();
            ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Failed: Could not connect to the server."), 60000));
            ASSERT_EQ(keptBytes(i.id()), reached);
            ASSERT_TRUE(scripted.restart());
        }
        if (c.path == Path::relaunch) {
            manager->savePendingDownloads();
            manager.reset();
            {
                const TemporaryFolderClaim::LaunchCleanUp cleanUp;
                makeManager();
            }
            ASSERT_TRUE(manager->activeDownloads().value(i.id()).isFailed);
            ASSERT_EQ(keptBytes(i.id()), reached);
        }

        // The server's file is replaced; then the download goes on.
        ASSERT_TRUE(scripted.openGate(QStringLiteral("p.pkg")));
        callbacks.clear();
        const qsizetype before = scripted.ranges().size();
        switch (c.path) {
        case Path::pause:
            manager->resume(i.id());
            break;
        case Path::automaticRetry:
            std::exchange(pending, nullptr)();
            break;
        case Path::failedRow:
        case Path::relaunch:
            manager->startDownload(i);
            break;
        }
        const QString completed = QStringLiteral("Download completed");
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return status(i.id()) == completed || status(i.id()).startsWith(QStringLiteral("Failed: ")); },
            20000));
        EXPECT_EQ(status(i.id()), completed);
        EXPECT_EQ(scripted.ranges().mid(before), (QStringList{QStringLiteral("bytes=%1-").arg(reached), QString()}));
        served = replacement;
        EXPECT_TRUE(savedEqualsServed(i));
        EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());
        ASSERT_EQ(callbacks.size(), 1);
        const QUrl *saved = std::get_if<QUrl>(&callbacks.first().second);
        EXPECT_TRUE(saved && *saved == QUrl::fromLocalFile(savedPath(i)));
        QFile::remove(savedPath(i));
    }
}

// A chunklist that cannot be had leaves the check to the catalog's SHA-1:
// a package with one damaged byte fails it and is deleted, a whole one
// passes it. With neither to check against, the package is saved and the
// missing check is logged.
TEST_F(DownloadTransferTest, ChunklistThatCannotBeHadLeavesTheCheckToTheSHA1)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    putPackage(scripted, QStringLiteral("p.pkg"));
    // The last byte: the header, which pkgutil reads, stays as signed.
    QByteArray damaged = served;
    damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 0x01);
    ASSERT_TRUE(scripted.put(QStringLiteral("damaged.pkg"), damaged));
    ASSERT_TRUE(scripted.put(QStringLiteral("not.chunklist"), QByteArray(100, 'x')));
    const QString damagedText = QStringLiteral("Failed: The download is damaged (The file's SHA-1 doesn't match "
                                               "Apple's) and was deleted. Please download it again.");
    const QString completed = QStringLiteral("Download completed");
    struct Case {
        QString chunklist;
        bool damage;
        bool sha1;
        QString end;
    };
    const Case cases[] = {
        {QStringLiteral("/status/404/a.chunklist"), true, true, damagedText},
        {QStringLiteral("/status/500/a.chunklist"), true, true, damagedText},
        {QStringLiteral("/file/not.chunklist/a.chunklist"), true, true, damagedText},
        {QStringLiteral("/status/404/a.chunklist"), false, true, completed},
        {QStringLiteral("/status/404/a.chunklist"), false, false, completed},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE((c.chunklist + (c.damage ? " damaged" : "") + (c.sha1 ? " SHA-1" : "")).toStdString());
        callbacks.clear();
        Utilities::LogCapture log;
        ++n;
        // A download and a saved name of its own.
        CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/file/%1/a%2.pkg")
                                                                    .arg(c.damage ? "damaged.pkg" : "p.pkg")
                                                                    .arg(n)));
        i.version = QString::number(n);
        i.integrityDataURL = QUrl(scripted.baseURL() + c.chunklist);
        if (!c.sha1)
            i.digestSHA1.reset();
        manager->startDownload(i);
        ASSERT_TRUE(waitForStatus(i.id(), c.end));
        EXPECT_TRUE(scripted.paths().contains(c.chunklist));
        EXPECT_EQ(QFile::exists(savedPath(i)), c.end == completed);
        EXPECT_EQ(statusHistory.value(i.id()).contains(IntegrityVerifier::progressText(100)), c.sha1);
        const QString unchecked = QStringLiteral("No integrity check of macOS Sonoma %1 (23J30): its chunklist %2 "
                                                 "could not be had, and the catalog gives no SHA-1 digest.")
                                      .arg(i.version, i.integrityDataURL->toString());
        EXPECT_EQ(log.contains(unchecked), !c.sha1) << log.texts().join(QLatin1Char('\n')).toStdString();
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_EQ(std::holds_alternative<QUrl>(callbacks.first().second), c.end == completed);
        EXPECT_TRUE(stagedPackages().isEmpty());
        QFile::remove(savedPath(i));
    }
}

// A pause after the last byte of a body whose length the server never gave
// keeps the whole file; the continued request gets 416 naming that length.
// Nothing more is to come: the file goes to its checks as it is.
TEST_F(DownloadTransferTest, WholeFileAnswered416IsCheckedAndSaved)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    putPackage(scripted, QStringLiteral("p.pkg"));
    const CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/whole/p.pkg/a.pkg")));
    manager->startDownload(i);
    const QDir staging(DownloadSession::stagingFolder());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QFileInfoList partial = staging.entryInfoList({QStringLiteral("*.partial")}, QDir::Files);
            return partial.size() == 1 && partial.first().size() == served.size();
        },
        20000));
    manager->pause(i.id());
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Paused")));
    ASSERT_EQ(keptBytes(i.id()), served.size());
    manager->resume(i.id());
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
    EXPECT_EQ(scripted.ranges(), (QStringList{QString(), QStringLiteral("bytes=%1-").arg(served.size())}));
    EXPECT_TRUE(savedEqualsServed(i));
    const QStringList seen = statusHistory.value(i.id());
    const qsizetype resumed = seen.indexOf(QStringLiteral("Resuming download..."));
    EXPECT_TRUE(resumed >= 0 && resumed < seen.indexOf(QStringLiteral("Verifying Apple's signature..."))
                && !seen.filter(QStringLiteral("Verifying download integrity — ")).isEmpty())
        << seen.join(" | ").toStdString();
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(std::get<QUrl>(callbacks.first().second), QUrl::fromLocalFile(savedPath(i)));
    EXPECT_TRUE(staging.entryList(QDir::Files).isEmpty());
}

// A continued transfer whose 206 starts elsewhere than asked: from byte 0
// it is the whole file, taken as a 200 would be; from any other byte the
// download fails at once, saying what the server sent.
TEST_F(DownloadTransferTest, RangeThatStartsElsewhereThanAskedIsNeverRetried)
{
    struct Case {
        int start;
        QString end; // %1: the byte asked for
    };
    const Case cases[] = {
        {0, QStringLiteral("Download completed")},
        {1000, QStringLiteral("Failed: The server sent the range “bytes 1000-299999/300000” for a request from byte %1.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        callbacks.clear();
        ScriptedHttpServer scripted;
        ASSERT_TRUE(scripted.isRunning());
        putPackage(scripted, QStringLiteral("p.pkg"));
        QList<int> delays;
        qint64 reached = -1;
        CatalogInstaller i = entryFor(
            QUrl(scripted.baseURL() + QStringLiteral("/misrange/%1/100000/p.pkg/a.pkg").arg(c.start)));
        i.version = QString::number(c.start);
        manager->setRetryTimer([&](int seconds, std::function<void()> fire) {
            delays.append(seconds);
            if (const auto data = manager->resumeData(i.id()))
                reached = DownloadResumeData::decode(*data).value_or(DownloadResumeData{}).bytes;
            Dispatch::main(std::move(fire));
        });
        manager->startDownload(i);
        ASSERT_TRUE(QTest::qWaitFor([&] { return reached >= 0; }, 20000));
        ASSERT_GT(reached, 0);
        ASSERT_TRUE(waitForStatus(i.id(), c.start == 0 ? c.end : c.end.arg(reached)));
        EXPECT_EQ(delays, QList<int>{2});
        EXPECT_EQ(scripted.ranges().last(), QStringLiteral("bytes=%1-").arg(reached));
        EXPECT_EQ(QFile::exists(savedPath(i)), c.start == 0);
        if (c.start == 0) {
            EXPECT_TRUE(savedEqualsServed(i));
        }
        EXPECT_TRUE(QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(callbacks.size(), 1);
    }
}

// A continued transfer whose range ends before the total it names: the
// file is short of the announced length.
TEST_F(DownloadTransferTest, ContinuedTransferThatEndsEarlyFails)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    putPackage(scripted, QStringLiteral("p.pkg"));
    const CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/dropshort/100000/p.pkg/a.pkg")));
    qint64 reached = -1; // where the first transfer stopped
    manager->setRetryTimer([&](int, std::function<void()> fire) {
        if (const auto data = manager->resumeData(i.id()))
            reached = DownloadResumeData::decode(*data).value_or(DownloadResumeData{}).bytes;
        Dispatch::main(std::move(fire));
    });
    manager->startDownload(i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reached >= 0; }, 20000));
    ASSERT_GT(reached, 0);
    // The range stops halfway between that byte and the end.
    const qint64 size = reached + (served.size() - reached) / 2;
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Failed: The download ended early (%1 of 300 KB). Try again.")
                                          .arg(DownloadManager::formatBytes(size))));
    EXPECT_FALSE(QFile::exists(savedPath(i)));
    // The session's worker removes the partial file after it has posted the
    // failure.
    EXPECT_TRUE(QTest::qWaitFor([] { return QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).isEmpty(); }, 10000))
        << QDir(DownloadSession::stagingFolder()).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
}

// Headers that never come end the transfer as a time-out, which is retried.
TEST_F(DownloadTransferTest, ServerThatHangsIsRetried)
{
    DownloadSession::Configuration quick;
    quick.requestTimeoutMs = 400;
    makeManager(quick);
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    QList<int> delays;
    manager->setRetryTimer([&](int seconds, std::function<void()>) { delays.append(seconds); });
    CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/silent/a.pkg")));
    manager->startDownload(i);
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
    EXPECT_EQ(delays, QList<int>{2});
    EXPECT_TRUE(callbacks.isEmpty());
}

// Row updates follow the manager's clock: with a clock that moves 0.1 s at
// every reading, the rows show at most one update per 0.25 s of it, and the
// Dock tile follows the rows.
TEST_F(DownloadTransferTest, RowAndDockFollowTheClockAtMostFourTimesASecond)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    putPackage(scripted, QStringLiteral("p.pkg"));
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    std::atomic<int> readings{0};
    manager->setClock([&] { return t0.addMSecs(100 * qint64(readings++)); });
    auto previousDisplay = DockProgressManager::shared().display;
    QList<DockProgressManager::Tile> tiles;
    DockProgressManager::shared().display = [&](const DockProgressManager::Tile &tile) { tiles.append(tile); };
    QList<DownloadState> shown;
    const CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/pieces/40/p.pkg/a.pkg")));
    const auto watch = QObject::connect(manager.get(), &DownloadManager::activeDownloadsChanged, manager.get(), [&] {
        const DownloadState row = manager->activeDownloads().value(i.id());
        if (row.statusMessage.startsWith(QStringLiteral("Downloading: ")) && row.lastUpdate
            && (shown.isEmpty() || shown.last().lastUpdate != row.lastUpdate))
            shown.append(row);
    });
    manager->startDownload(i);
    const bool completed = waitForStatus(i.id(), QStringLiteral("Download completed"))
                           && QTest::qWaitFor([&] { return !DockProgressManager::shared().taskProgressMap().contains(i.id()); },
                                              5000);
    QObject::disconnect(watch);
    manager->setClock(nullptr);
    DockProgressManager::shared().display = previousDisplay;
    ASSERT_TRUE(completed);
    ASSERT_GE(readings.load(), 6) << "too few write callbacks to show a throttle";
    ASSERT_GE(shown.size(), 2);
    // The first write shows at once, then one reading in three at most.
    EXPECT_LE(shown.size(), readings.load() / 3 + 1);
    for (qsizetype k = 1; k < shown.size(); ++k) {
        EXPECT_GE(shown[k - 1].lastUpdate->msecsTo(*shown[k].lastUpdate), 250) << k;
        EXPECT_GE(shown[k].progress, shown[k - 1].progress);
    }
    // Each shown share reached the Dock tile as its badge, and the tile is
    // plain again at the end.
    QStringList badges;
    for (const DockProgressManager::Tile &tile : tiles)
        badges.append(tile.badge);
    for (const DownloadState &row : shown)
        EXPECT_TRUE(badges.contains(QStringLiteral("%1%").arg(int(row.progress)))) << row.progress;
    ASSERT_FALSE(tiles.isEmpty());
    EXPECT_FALSE(tiles.last().showingProgress);
}

// A cancel while the integrity data is fetched, and one while pkgutil runs:
// nothing is saved.
TEST_F(DownloadTransferTest, CancelWhileTheIntegrityDataIsFetchedDeletesThePackageSilently)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    ASSERT_TRUE(scripted.put(QStringLiteral("a.chunklist"), QByteArray("CNKL")));
    CatalogInstaller i = package(QStringLiteral("gated.pkg"));
    i.integrityDataURL = QUrl(scripted.baseURL() + QStringLiteral("/gate/a.chunklist/a.chunklist"));
    const qsizetype historyBefore = HistoryStore::shared().entries().size();
    manager->startDownload(i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.paths().contains(QStringLiteral("/gate/a.chunklist/a.chunklist")); },
                                20000));
    EXPECT_TRUE(waitForStatus(i.id(), QStringLiteral("Verifying Apple's signature...")));
    EXPECT_EQ(stagedPackages().size(), 1);
    manager->cancel(i.id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(i.id()); }, 5000));
    ASSERT_TRUE(scripted.openGate(QStringLiteral("a.chunklist")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stagedPackages().isEmpty(); }, 20000));
    Dispatch::waitForGlobalIdle();
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFile::exists(savedPath(i)));
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(std::get<OperationError>(callbacks.first().second), URLError::make(URLError::cancelled));
    EXPECT_EQ(HistoryStore::shared().entries().size(), historyBefore);
    EXPECT_TRUE(center.requests().isEmpty());
}

TEST_F(DownloadTransferTest, CancelWhilePkgutilRunsSavesNothing)
{
    // pkgutil waits for the test before it answers.
    const QString gate = world.path(QStringLiteral("/private/tmp/pkgutil-gate"));
    ASSERT_TRUE(QDir().mkpath(gate));
    const QString tool = world.path(QStringLiteral("/usr/sbin/pkgutil"));
    QFile::remove(tool);
    QFile script(tool);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\ntouch '%1/started'\nwhile [ ! -e '%1/go' ]; do sleep 0.02; done\n"
                                "exec '%2' pkgutil \"$@\"\n")
                     .arg(gate, MacWorld::macsimProgram())
                     .toUtf8());
    script.close();
    ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    const CatalogInstaller i = package(QStringLiteral("pkgutil-gated.pkg"));
    // The user's own file of the package's name stays as it is.
    const QByteArray own("the user's own file here");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(savedPath(i)).absolutePath()));
    {
        QFile file(savedPath(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(own);
    }
    const qsizetype historyBefore = HistoryStore::shared().entries().size();
    manager->startDownload(i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(gate + QStringLiteral("/started")); }, 20000));
    manager->cancel(i.id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(i.id()); }, 5000));
    QFile(gate + QStringLiteral("/go")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stagedPackages().isEmpty(); }, 20000));
    Dispatch::waitForGlobalIdle();
    QCoreApplication::processEvents();
    QFile saved(savedPath(i));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll() == own);
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(std::get<OperationError>(callbacks.first().second), URLError::make(URLError::cancelled));
    EXPECT_EQ(HistoryStore::shared().entries().size(), historyBefore);
    EXPECT_TRUE(center.requests().isEmpty());
}

// A transfer cancelled while pkgutil checks its package, and the same
// installer downloaded again meanwhile: the old check ends without a word to
// the new transfer, whether it finds the package signed or not.
TEST_F(DownloadTransferTest, ChecksOfACancelledTransferLeaveTheNewTransferAlone)
{
    struct Case {
        QString name;
        QString signature;
        QString end; // the new transfer's own end; %1: the saved path
    };
    const Case cases[] = {
        {QStringLiteral("signed"), QStringLiteral("apple"), QStringLiteral("Download completed")},
        {QStringLiteral("unsigned"), QStringLiteral("none"),
         QStringLiteral("Failed: Saved to %1, but the package isn't signed by Apple, so it won't be installed "
                        "automatically.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        callbacks.clear();
        ScriptedHttpServer scripted;
        ASSERT_TRUE(scripted.isRunning());
        const QString name = c.name + QStringLiteral(".pkg");
        putPackage(scripted, name, c.signature);
        // The second request for the package waits for the test.
        CatalogInstaller i = entryFor(QUrl(scripted.baseURL() + QStringLiteral("/later/") + name + QLatin1Char('/') + name));
        i.title = QStringLiteral("macOS ") + c.name;
        ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("pkgutil")}).exitCode, 0);
        manager->startDownload(i);
        ASSERT_TRUE(QTest::qWaitFor([&] { return world.macsim({"held", "pkgutil"}).exitCode == 0; }, 30000));
        manager->cancel(i.id());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(i.id()); }, 5000));
        manager->startDownload(i);
        ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.paths().size() >= 2; }, 20000));

        ASSERT_EQ(world.macsim({QStringLiteral("release"), QStringLiteral("pkgutil")}).exitCode, 0);
        // The old check saves nothing, deletes its package and ends.
        ASSERT_TRUE(QTest::qWaitFor([&] { return stagedPackages().isEmpty(); }, 30000));
        Dispatch::waitForGlobalIdle();
        QCoreApplication::processEvents();
        EXPECT_FALSE(QFile::exists(savedPath(i)));
        ASSERT_TRUE(manager->activeDownloads().contains(i.id()));
        const DownloadState row = manager->activeDownloads().value(i.id());
        EXPECT_TRUE(row.isDownloading);
        EXPECT_FALSE(row.isFailed);
        EXPECT_FALSE(row.isFinishing);
        EXPECT_EQ(row.statusMessage, QStringLiteral("Starting download..."));
        ASSERT_EQ(callbacks.size(), 1);
        EXPECT_EQ(std::get<OperationError>(callbacks.first().second), URLError::make(URLError::cancelled));

        // The new transfer goes on and comes to its own end.
        ASSERT_TRUE(scripted.openGate(name));
        ASSERT_TRUE(waitForStatus(i.id(), c.end.arg(savedPath(i))));
        EXPECT_EQ(callbacks.size(), 2);
        EXPECT_TRUE(savedEqualsServed(i));
        EXPECT_TRUE(stagedPackages().isEmpty());
    }
}

// A package being checked has nothing left to pause: the request does
// nothing, and the check goes on to its end.
TEST_F(DownloadTransferTest, VerifyingDownloadCannotBePaused)
{
    const CatalogInstaller i = package(QStringLiteral("checked.pkg"));
    ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("pkgutil")}).exitCode, 0);
    manager->startDownload(i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.macsim({"held", "pkgutil"}).exitCode == 0; }, 30000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager->activeDownloads().value(i.id()).isFinishing; }, 5000));
    EXPECT_TRUE(manager->activeDownloads().value(i.id()).isDownloading);
    manager->pause(i.id());
    ASSERT_EQ(world.macsim({QStringLiteral("release"), QStringLiteral("pkgutil")}).exitCode, 0);
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Download completed")));
    const QStringList seen = statusHistory.value(i.id());
    EXPECT_FALSE(seen.contains(QStringLiteral("Pausing download..."))) << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.filter(QStringLiteral("Paused")).isEmpty()) << seen.join(" | ").toStdString();
    EXPECT_EQ(server.requestsFor(i.url.path()).size(), 1);
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_TRUE(std::holds_alternative<QUrl>(callbacks.first().second));
}

// A manager that goes while a check still runs waits for the check, turning
// the event loop meanwhile; what was posted to it before (here a cancel's
// end) acts on nothing, since the manager is half gone.
TEST_F(DownloadTransferTest, AManagerGoingWhileACheckRunsActsOnNothingMeanwhile)
{
    const CatalogInstaller i = package(QStringLiteral("checked.pkg"));
    ASSERT_EQ(world.macsim({QStringLiteral("hold"), QStringLiteral("pkgutil")}).exitCode, 0);
    manager->startDownload(i);
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.macsim({"held", "pkgutil"}).exitCode == 0; }, 30000));
    bool going = false;
    int changesWhileGoing = 0;
    QObject::connect(manager.get(), &DownloadManager::activeDownloadsChanged, manager.get(), [&] {
        changesWhileGoing += going;
    });
    callbacks.clear();
    manager->cancel(i.id());
    // Released from the event loop that the going manager turns.
    QTimer::singleShot(300, [this] { world.macsim({QStringLiteral("release"), QStringLiteral("pkgutil")}); });
    going = true;
    DownloadManager *const gone = manager.release();
    delete gone;
    EXPECT_EQ(changesWhileGoing, 0);
    EXPECT_TRUE(callbacks.isEmpty());
    // The check ended on its own and took its package with it.
    EXPECT_NE(world.macsim({"held", "pkgutil"}).exitCode, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return stagedPackages().isEmpty(); }, 10000));
    makeManager();
}

TEST_F(DownloadTransferTest, TransientFailuresRetryWithGrowingDelaysThenFail)
{
    // A port nobody listens on: every attempt ends with "cannot connect".
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    QList<int> delays;
    manager->setRetryTimer([&](int seconds, std::function<void()> fire) {
        delays.append(seconds);
        Dispatch::main(std::move(fire));
    });
    CatalogInstaller i;
    i.title = QStringLiteral("macOS");
    i.version = QStringLiteral("1");
    i.build = QStringLiteral("A");
    i.url = QUrl(QStringLiteral("http://127.0.0.1:%1/a.pkg").arg(port));
    manager->startDownload(i);
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Failed: Could not connect to the server.")));
    EXPECT_EQ(delays, (QList<int>{2, 4, 8, 16, 30}));
    const QStringList seen = statusHistory.value(i.id());
    for (int n = 1; n <= 5; ++n) {
        const QString text = QStringLiteral("Connection lost — retrying in %1s (attempt %2 of 5)...")
                                 .arg(delays.value(n - 1))
                                 .arg(n);
        EXPECT_TRUE(seen.contains(text)) << text.toStdString();
    }
    ASSERT_EQ(callbacks.size(), 1);
    EXPECT_EQ(std::get<OperationError>(callbacks.first().second), URLError::make(URLError::cannotConnectToHost));
}

TEST_F(DownloadTransferTest, CancelDuringTheRetryWaitLeavesTheTimerNothingToDo)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    std::function<void()> pending;
    manager->setRetryTimer([&](int, std::function<void()> fire) { pending = std::move(fire); });
    CatalogInstaller i;
    i.title = QStringLiteral("macOS");
    i.version = QStringLiteral("1");
    i.build = QStringLiteral("A");
    i.url = QUrl(QStringLiteral("http://127.0.0.1:%1/b.pkg").arg(port));
    manager->startDownload(i);
    ASSERT_TRUE(waitForStatus(i.id(), QStringLiteral("Connection lost — retrying in 2s (attempt 1 of 5)...")));
    EXPECT_TRUE(manager->activeDownloads().value(i.id()).isPaused);
    manager->cancel(i.id());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->activeDownloads().contains(i.id()); }, 5000));
    ASSERT_TRUE(pending);
    pending();
    QTest::qWait(200);
    EXPECT_FALSE(manager->activeDownloads().contains(i.id()));
    EXPECT_FALSE(manager->transferMeta(i.id()).has_value());
}

} // namespace
