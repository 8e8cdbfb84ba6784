#include "Catalog/CatalogManager.h"
#include "Catalog/IntegrityVerifier.h"
#include "Catalog/URLError.h"
#include "Platform/AppleServers.h"
#include "Platform/Dispatch.h"
#include "Platform/Plist.h"
#include "support/LighttpdServer.h"
#include "support/MacWorld.h"
#include "support/QtPrinters.h"
#include "support/ScriptedHttpServer.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

using Installers = CatalogManager::Installers;

// Waits for an operation's completion, which must come on the main thread.
template <typename T>
OperationResult<T> await(const std::function<void(std::function<void(OperationResult<T>)>)> &start, int ms = 30000)
{
    std::optional<OperationResult<T>> result;
    start([&](OperationResult<T> r) {
        EXPECT_TRUE(Dispatch::isMainThread());
        result = std::move(r);
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, ms));
    return result.value_or(OperationResult<T>(OperationError{"test", 0, "no answer in time"}));
}

OperationResult<Installers> installers(CatalogManager &manager, CatalogType type, bool force)
{
    return await<Installers>([&](auto done) { manager.installers(type, force, done); });
}

OperationResult<QByteArray> fetch(CatalogManager &manager, const QUrl &url, int ms = 30000,
                                  std::optional<qint64> maxBytes = std::nullopt)
{
    return await<QByteArray>([&](auto done) { manager.fetchData(url, done, maxBytes); }, ms);
}

QStringList keys(const Installers &list)
{
    QStringList out;
    for (const CatalogInstaller &i : list)
        out.append(CatalogManager::buildKey(i));
    return out;
}

const CatalogInstaller *find(const Installers &list, const QString &title)
{
    for (const CatalogInstaller &i : list)
        if (i.title == title)
            return &i;
    return nullptr;
}

// The SHA-1 of a file as openssl computes it.
QString opensslSHA1(const QString &file)
{
    QProcess openssl;
    openssl.start("openssl", {"dgst", "-sha1", "-r", file});
    openssl.waitForFinished();
    return QString::fromLatin1(openssl.readAllStandardOutput()).section(' ', 0, 0);
}

// A simulated Mac, and lighttpd serving `macsim make-catalog`'s tree, named
// as the catalog server through `macsim set-servers`.
class CatalogManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_world = new MacWorld();
        s_tree = new QTemporaryDir();
        s_server = new LighttpdServer(s_tree->path());
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_tree;
        delete s_world;
        AppleServers::setCurrent(std::nullopt);
        MacCompatibility::setCurrentMachine(std::nullopt);
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_world->isValid());
        ASSERT_TRUE(s_server->isRunning());
        if (!QFileInfo::exists(s_tree->filePath("content/catalogs"))) {
            const auto made = s_world->macsim({"make-catalog", s_tree->path(), "--base", s_server->baseURL(), "--filler", "40"});
            ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        }
        ASSERT_EQ(s_world->macsim({"set-servers", "catalogServer", s_server->baseURL()}).exitCode, 0);
        AppleServers::setCurrent(std::nullopt);
        MacCompatibility::setCurrentMachine(std::nullopt);
    }

    static QString served(const QString &productKey, const QString &name)
    {
        return QStringLiteral("/content/downloads/%1/%2/%3").arg(productKey.left(2), productKey, name);
    }
    static QUrl servedURL(const QString &productKey, const QString &name)
    {
        return QUrl(s_server->baseURL() + served(productKey, name));
    }

    static MacWorld *s_world;
    static QTemporaryDir *s_tree;
    static LighttpdServer *s_server;
};

MacWorld *CatalogManagerTest::s_world = nullptr;
QTemporaryDir *CatalogManagerTest::s_tree = nullptr;
LighttpdServer *CatalogManagerTest::s_server = nullptr;

TEST_F(CatalogManagerTest, TheReleaseCatalogNewestFirstWithoutBetas)
{
    const QStringList counted = {".smd", ".dist", ".pkg", "/filler/"};
    QList<int> before;
    for (const QString &part : counted)
        before.append(s_server->requestCount(part));
    CatalogManager manager;
    const auto result = installers(manager, CatalogType::publicRelease, false);
    ASSERT_TRUE(result) << result.error().description.toStdString();
    // Sequoia is offered under two product keys and listed once.
    EXPECT_EQ(keys(*result), QStringList({"macOS Tahoe|26.1|25B78", "macOS Sequoia|15.7.1|24G231",
                                          "macOS Sonoma|14.8.1|23J30", "macOS Catalina|10.15.7|19H15"}));

    const CatalogInstaller *tahoe = find(*result, "macOS Tahoe");
    ASSERT_TRUE(tahoe);
    const QString tahoePackage = s_tree->path() + served("093-37385", "InstallAssistant.pkg");
    EXPECT_EQ(tahoe->url, servedURL("093-37385", "InstallAssistant.pkg"));
    EXPECT_EQ(tahoe->id(), servedURL("093-37385", "InstallAssistant.pkg").toString());
    EXPECT_EQ(tahoe->size, QFileInfo(tahoePackage).size());
    EXPECT_EQ(tahoe->integrityDataURL, servedURL("093-37385", "InstallAssistant.chunklist"));
    EXPECT_EQ(tahoe->digestSHA1, opensslSHA1(tahoePackage));
    EXPECT_FALSE(tahoe->isLegacy);
    EXPECT_TRUE(tahoe->legacyComponents.isEmpty());
    // The stand-in's chunklist and digest describe its package.
    QFile chunklist(s_tree->path() + served("093-37385", "InstallAssistant.chunklist"));
    ASSERT_TRUE(chunklist.open(QIODevice::ReadOnly));
    const auto chunks = IntegrityVerifier::parseChunklist(chunklist.readAll());
    ASSERT_TRUE(chunks);
    EXPECT_GT(chunks->size(), 1);
    EXPECT_TRUE(IntegrityVerifier::verifyChunklist(QUrl::fromLocalFile(tahoePackage), *chunks, nullptr, {}).isVerified());
    EXPECT_TRUE(IntegrityVerifier::verifySHA1(QUrl::fromLocalFile(tahoePackage), *tahoe->digestSHA1, nullptr, {}).isVerified());

    // The catalog gives Sonoma's digest in upper case.
    const CatalogInstaller *sonoma = find(*result, "macOS Sonoma");
    ASSERT_TRUE(sonoma);
    EXPECT_EQ(sonoma->digestSHA1, opensslSHA1(s_tree->path() + served("072-01234", "InstallAssistant.pkg")));

    const CatalogInstaller *catalina = find(*result, "macOS Catalina");
    ASSERT_TRUE(catalina);
    EXPECT_TRUE(catalina->isLegacy);
    EXPECT_EQ(catalina->url, servedURL("061-86291", "061-86291.English.dist"));
    QStringList parts;
    qint64 sum = 0;
    for (const CatalogPackageComponent &c : catalina->legacyComponents) {
        parts.append(QFileInfo(c.url.path()).fileName());
        EXPECT_EQ(c.size, QFileInfo(s_tree->path() + c.url.path()).size()) << c.url.toString().toStdString();
        sum += c.size;
    }
    EXPECT_EQ(parts, QStringList({"InstallAssistantAuto.pkg", "RecoveryHDMetaDmg.pkg", "InstallESDDmg.pkg", "InstallInfo.plist"}));
    EXPECT_EQ(catalina->size, sum);
    EXPECT_EQ(catalina->integrityDataURL, std::nullopt);
    EXPECT_EQ(catalina->digestSHA1, std::nullopt);

    // Each installer product costs its metadata and distribution at most;
    // nothing else is fetched (Sequoia has no server metadata).
    const QList<int> expected = {3, 5, 0, 0};
    for (int i = 0; i < counted.size(); ++i)
        EXPECT_EQ(s_server->requestCount(counted[i]) - before[i], expected[i]) << counted[i].toStdString();
}

TEST_F(CatalogManagerTest, CompatibilityFollowsTheSimulatedMac)
{
    struct Case {
        const char *machine;
        QList<QStringList> settings;
        QList<std::pair<QString, MacCompatibility>> expected;
    };
    const QString notListed = "This Mac isn't in Apple's supported list for this version";
    const QList<Case> cases = {
        {"Apple silicon J314sAP (the world's own)",
         {},
         {{"macOS Tahoe", MacCompatibility::compatible()},
          {"macOS Sequoia", MacCompatibility::compatible()},
          {"macOS Sonoma", MacCompatibility::unknown()},
          {"macOS Catalina", MacCompatibility::incompatible("Apple silicon Macs need macOS Big Sur 11 or later")}}},
        {"Intel MacBookPro15,1 on an older board",
         {{"arm64", "false"}, {"boardID", "Mac-06F11FD93F0323C5"}, {"model", "MacBookPro15,1"}},
         {{"macOS Tahoe", MacCompatibility::incompatible("MacBookPro15,1 isn't supported by this version")},
          {"macOS Sequoia", MacCompatibility::incompatible(notListed)},
          {"macOS Sonoma", MacCompatibility::compatible()},
          {"macOS Catalina", MacCompatibility::compatible()}}},
        {"a virtual machine",
         {{"hypervisor", "true"}},
         {{"macOS Tahoe", MacCompatibility::unknown()}, {"macOS Catalina", MacCompatibility::unknown()}}},
    };
    for (const Case &c : cases) {
        for (const QStringList &setting : c.settings)
            ASSERT_EQ(s_world->macsim(QStringList{"set-machine"} + setting).exitCode, 0);
        MacCompatibility::setCurrentMachine(std::nullopt);
        CatalogManager manager;
        const auto result = installers(manager, CatalogType::publicRelease, false);
        ASSERT_TRUE(result) << c.machine;
        for (const auto &[title, verdict] : c.expected) {
            const CatalogInstaller *entry = find(*result, title);
            ASSERT_TRUE(entry) << c.machine << " " << title.toStdString();
            EXPECT_EQ(entry->compatibility, verdict) << c.machine << " " << title.toStdString() << ": "
                                                     << entry->compatibility.reason().toStdString();
        }
    }
    // The world's own machine again, for the other tests.
    for (const QStringList &setting : QList<QStringList>{{"arm64", "true"}, {"hypervisor", "false"}, {"model", "MacBookPro18,3"}})
        ASSERT_EQ(s_world->macsim(QStringList{"set-machine"} + setting).exitCode, 0);
}

TEST_F(CatalogManagerTest, SeedCatalogsKeepTheirBeta)
{
    CatalogManager manager;
    for (CatalogType type : {CatalogType::developerBeta, CatalogType::publicBeta, CatalogType::customerSeed}) {
        const auto result = installers(manager, type, false);
        ASSERT_TRUE(result) << rawValue(type).toStdString();
        ASSERT_FALSE(result->isEmpty());
        EXPECT_EQ(CatalogManager::buildKey(result->first()), "macOS Tahoe beta|26.2|25C5031e") << rawValue(type).toStdString();
        EXPECT_EQ(result->size(), 5);
    }
}

TEST_F(CatalogManagerTest, ListsAreKeptFor600SecondsPerCatalog)
{
    CatalogManager manager;
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    manager.setClock([&now] { return now; });
    const QString release = "index-26-";
    const QString seed = "index-27seed-";
    const int before = s_server->requestCount(release);
    const int seedBefore = s_server->requestCount(seed);

    const auto first = installers(manager, CatalogType::publicRelease, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(s_server->requestCount(release), before + 1);

    struct Step {
        int seconds;
        bool force;
        int fetches; // catalog requests so far
        bool cached;
    };
    const QList<Step> steps = {
        {1, false, 1, true},
        {599, false, 1, true},
        {599, true, 2, true},   // a forced refresh fetches and stores anew
        {1198, false, 2, true}, // 599 s after the forced refresh
        {1199, false, 3, true}, // 600 s: fetched again
    };
    const QDateTime start = now;
    for (const Step &step : steps) {
        now = start.addSecs(step.seconds);
        const auto result = installers(manager, CatalogType::publicRelease, step.force);
        ASSERT_TRUE(result) << step.seconds;
        // Which of two products with one title, version and build stays
        // varies between fetches: compare the keys.
        EXPECT_EQ(keys(*result), keys(*first)) << step.seconds;
        EXPECT_EQ(s_server->requestCount(release), before + step.fetches) << step.seconds << " " << step.force;
    }

    // Freshness is read at each call: 599 s old is fresh, 600 s is not, and
    // the stale entry stays in place.
    now = start.addSecs(1199 + 599);
    EXPECT_TRUE(manager.cachedInstallers(CatalogType::publicRelease));
    now = start.addSecs(1199 + 600);
    EXPECT_FALSE(manager.cachedInstallers(CatalogType::publicRelease));
    now = start.addSecs(1199 + 10);
    const auto kept = manager.cachedInstallers(CatalogType::publicRelease);
    ASSERT_TRUE(kept);
    EXPECT_EQ(keys(*kept), keys(*first));

    // Another catalog has its own entry.
    EXPECT_FALSE(manager.cachedInstallers(CatalogType::developerBeta));
    ASSERT_TRUE(installers(manager, CatalogType::developerBeta, false));
    EXPECT_EQ(s_server->requestCount(seed), seedBefore + 1);
    EXPECT_EQ(s_server->requestCount(release), before + 3);
    EXPECT_EQ(manager.cachedInstallers(CatalogType::publicRelease), kept);
}

TEST_F(CatalogManagerTest, AFailedRefreshKeepsTheEntry)
{
    CatalogManager manager;
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    manager.setClock([&now] { return now; });
    const auto first = installers(manager, CatalogType::publicRelease, false);
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->isEmpty());

    // Nothing listens where the catalog server now is.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    AppleServers servers = AppleServers::current();
    servers.catalogServer = QUrl(nowhere);
    AppleServers::setCurrent(servers);

    now = now.addSecs(300);
    const auto refresh = installers(manager, CatalogType::publicRelease, true);
    ASSERT_FALSE(refresh);
    EXPECT_EQ(refresh.error(), URLError::make(URLError::cannotConnectToHost));

    // The old list and its date: fresh until 600 s after the first fetch.
    now = now.addSecs(299);
    const auto cached = installers(manager, CatalogType::publicRelease, false);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *first);
    now = now.addSecs(1);
    EXPECT_FALSE(manager.cachedInstallers(CatalogType::publicRelease));
    EXPECT_FALSE(installers(manager, CatalogType::publicRelease, false));
}

TEST_F(CatalogManagerTest, FaultAnswersOfTheCatalogServer)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    ASSERT_TRUE(scripted.put("html", "<html><body>Service Unavailable</body></html>"));
    ASSERT_TRUE(scripted.put("noproducts", Plist::serialize(QVariantMap{{"CatalogVersion", qint64(2)}})));
    ASSERT_TRUE(scripted.put("noinstallers", Plist::serialize(QVariantMap{{"Products", QVariantMap{
        {"041-1", QVariantMap{{"Packages", QVariantList{QVariantMap{{"URL", "http://swcdn.apple.com/a.pkg"}}}}}}}}},
                                                          Plist::Format::Binary)));

    struct Case {
        const char *server;
        std::optional<OperationError> error; // none: an empty list
    };
    const QList<Case> cases = {
        {"/status/404", URLError::badServerResponseStatus(404)},
        {"/status/500", URLError::badServerResponseStatus(500)},
        {"/status/204", CatalogManager::unreadablePropertyListError()},
        {"/file/html", CatalogManager::unreadablePropertyListError()},
        {"/file/noproducts", URLError::make(URLError::cannotParseResponse)},
        {"/file/noinstallers", std::nullopt},
    };
    CatalogManager manager;
    for (const Case &c : cases) {
        AppleServers servers = AppleServers::current();
        servers.catalogServer = QUrl(scripted.baseURL() + c.server);
        AppleServers::setCurrent(servers);
        const auto result = installers(manager, CatalogType::publicRelease, true);
        if (c.error) {
            ASSERT_FALSE(result) << c.server;
            EXPECT_EQ(result.error(), *c.error) << c.server;
        } else {
            ASSERT_TRUE(result) << c.server;
            EXPECT_TRUE(result->isEmpty()) << c.server;
        }
    }
    EXPECT_EQ(URLError::badServerResponseStatus(404).description, "Apple's server responded with HTTP 404.");

    // The plain fetch: 204 gives its empty body; 404 the error.
    const auto empty = fetch(manager, QUrl(scripted.baseURL() + "/status/204"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
    const auto missing = fetch(manager, QUrl(scripted.baseURL() + "/status/404"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "Apple's server responded with HTTP 404.");
    EXPECT_EQ(missing.error().code, -1011);
    EXPECT_EQ(missing.error().domain, "NSURLErrorDomain");
}

TEST_F(CatalogManagerTest, TimeOutsCookiesAndSchemes)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    // Time-outs shortened from 30 s without data and 120 s in all.
    CatalogManager manager(CatalogSession::Configuration{500, 1500});
    const OperationError timedOut = URLError::make(URLError::timedOut);
    const auto silent = fetch(manager, QUrl(scripted.baseURL() + "/silent"));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), timedOut);
    // Data keeps coming, but the whole answer takes too long.
    const auto trickle = fetch(manager, QUrl(scripted.baseURL() + "/trickle"));
    ASSERT_FALSE(trickle);
    EXPECT_EQ(trickle.error(), timedOut);

    // A cookie set by one answer is not sent with the next request.
    ASSERT_TRUE(fetch(manager, QUrl(scripted.baseURL() + "/cookie/1")));
    ASSERT_TRUE(fetch(manager, QUrl(scripted.baseURL() + "/cookie/2")));
    EXPECT_EQ(scripted.cookies().mid(scripted.cookies().size() - 2), QStringList({"", ""}));

    // A manager that goes with a request in flight tells nobody.
    bool told = false;
    {
        CatalogManager shortLived;
        shortLived.fetchData(QUrl(scripted.baseURL() + "/silent/gone"), [&](OperationResult<QByteArray>) { told = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return scripted.paths().contains("/silent/gone"); }, 10000));
    }
    QTest::qWait(100);
    EXPECT_FALSE(told);

    // Only http and https are fetched.
    for (const char *url : {"file:///etc/hostname", "data:text/plain,hello", "qrc:/x", "ftp://127.0.0.1/x"}) {
        const auto result = fetch(manager, QUrl(url));
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error(), URLError::make(URLError::unsupportedURL)) << url;
    }
}

TEST_F(CatalogManagerTest, ProductLinksToLocalFilesAreNotFollowed)
{
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    const QString metadata = local.filePath("meta.plist");
    ASSERT_TRUE(Plist::writeFile(metadata, QVariantMap{{"CFBundleShortVersionString", "99.1"},
                                                       {"localization", QVariantMap{{"English", QVariantMap{{"title", "Local file"}}}}}}));
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    const QVariantMap marker{{"InstallAssistantPackageIdentifiers", QVariantMap{}}, {"ProductVersion", "14.8.1"}};
    const auto product = [&](const QString &metadataURL, const QString &distributionURL) {
        return QVariantMap{{"ExtendedMetaInfo", marker},
                           {"ServerMetadataURL", metadataURL},
                           {"Distributions", QVariantMap{{"English", distributionURL}}},
                           {"Packages", QVariantList{QVariantMap{{"URL", scripted.baseURL() + "/file/pkg/InstallAssistant.pkg"}}}}};
    };
    const QVariantMap catalog{{"Products", QVariantMap{
        {"001-1", product(QUrl::fromLocalFile(metadata).toString(), "data:text/plain,<title>Data</title>")},
        {"001-2", product("file:///dev/zero", "file:///dev/zero")},
    }}};
    ASSERT_TRUE(scripted.put("catalog", Plist::serialize(catalog)));
    AppleServers servers = AppleServers::current();
    servers.catalogServer = QUrl(scripted.baseURL() + "/file/catalog");
    AppleServers::setCurrent(servers);

    CatalogManager manager;
    const auto result = installers(manager, CatalogType::publicRelease, false);
    ASSERT_TRUE(result) << result.error().description.toStdString();
    ASSERT_EQ(result->size(), 2);
    for (const CatalogInstaller &i : *result) {
        // The defaults and ProductVersion, as after a failed fetch.
        EXPECT_EQ(CatalogManager::buildKey(i), "macOS Sonoma|14.8.1|" + i.build);
        EXPECT_TRUE(i.build == "001-1" || i.build == "001-2") << i.build.toStdString();
        EXPECT_EQ(i.compatibility, MacCompatibility::unknown());
    }
}

// The body limits lean on how far Qt reads ahead of a reply, which its
// HTTP/2 does not keep to: a catalog server that offers HTTP/2 is read over
// HTTP/1.1.
TEST_F(CatalogManagerTest, ACatalogServerOfferingHTTP2IsReadOverHTTP11)
{
    LighttpdServer secure(s_tree->path(), LighttpdServer::Scheme::https);
    ASSERT_TRUE(secure.isRunning());
    TrustedCertificates trusted(secure.certificates());
    AppleServers servers = AppleServers::current();
    servers.catalogServer = QUrl(secure.baseURL());
    AppleServers::setCurrent(servers);

    CatalogManager manager;
    const auto result = installers(manager, CatalogType::publicRelease, true);
    ASSERT_TRUE(result) << result.error().description.toStdString();
    EXPECT_FALSE(result->isEmpty());
    // The access log reaches its file through a pipe, a moment later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !secure.requests().isEmpty(); }, 20000));
    EXPECT_EQ(secure.requests(), QStringList{"GET " + CatalogManager::catalogURL(CatalogType::publicRelease).path()});
    EXPECT_EQ(secure.protocols(), QStringList{"HTTP/1.1"});
}

TEST_F(CatalogManagerTest, ProductDocumentsBeyondTheirLimitAreNotRead)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());

    // The plain fetch with a limit: a body of the limit is read, one byte
    // more fails, whether announced or only seen as it comes.
    CatalogManager manager;
    const OperationError tooLarge = URLError::make(URLError::dataLengthExceedsMaximum);
    struct Fetch {
        const char *path;
        bool read;
    };
    const Fetch fetches[] = {
        {"/bytes/1000", true}, {"/bytes/1001", false}, {"/stream/1000", true}, {"/stream/1001", false},
        {"/bytes/50000000", false}, {"/stream/50000000", false},
    };
    for (const Fetch &f : fetches) {
        const auto result = fetch(manager, QUrl(scripted.baseURL() + f.path), 30000, 1000);
        if (f.read) {
            ASSERT_TRUE(result) << f.path;
            EXPECT_EQ(result->size(), 1000) << f.path;
        } else {
            ASSERT_FALSE(result) << f.path;
            EXPECT_EQ(result.error(), tooLarge) << f.path;
        }
    }
    EXPECT_EQ(tooLarge.code, -1103);

    // Distribution files that name this Mac's board: one of the limit's size
    // decides the verdict; one a byte larger, with or without its length
    // announced, is as a file that could not be fetched.
    const qint64 limit = CatalogManager::kMaximumProductDocumentBytes;
    const QByteArray script = "<installer-gui-script><script>var boardIds = ['Mac-AAAA0001'];</script><!--";
    const QByteArray end = "--></installer-gui-script>";
    const QByteArray fits = script + QByteArray(limit - script.size() - end.size(), ' ') + end;
    ASSERT_EQ(fits.size(), limit);
    ASSERT_TRUE(scripted.put("fits", fits));
    ASSERT_TRUE(scripted.put("over", script + QByteArray(limit - script.size() - end.size() + 1, ' ') + end));
    const QVariantMap marker{{"InstallAssistantPackageIdentifiers", QVariantMap{}}, {"ProductVersion", "14.8.1"}};
    const auto product = [&](const QString &distribution) {
        return QVariantMap{{"ExtendedMetaInfo", marker},
                           {"Distributions", QVariantMap{{"English", scripted.baseURL() + distribution}}},
                           {"Packages", QVariantList{QVariantMap{{"URL", scripted.baseURL() + "/file/pkg/InstallAssistant.pkg"}}}}};
    };
    const QVariantMap catalog{{"Products", QVariantMap{
        {"001-1", product("/file/fits/001-1.English.dist")},
        {"001-2", product("/file/over/001-2.English.dist")},
        {"001-3", product("/nolength/over/001-3.English.dist")},
    }}};
    ASSERT_TRUE(scripted.put("catalog", Plist::serialize(catalog)));
    AppleServers servers = AppleServers::current();
    servers.catalogServer = QUrl(scripted.baseURL() + "/file/catalog");
    AppleServers::setCurrent(servers);
    MachineFacts intel;
    intel.model = "MacBookPro15,1";
    intel.boardID = "Mac-AAAA0001";
    MacCompatibility::setCurrentMachine(intel);

    const auto result = installers(manager, CatalogType::publicRelease, true);
    ASSERT_TRUE(result) << result.error().description.toStdString();
    ASSERT_EQ(result->size(), 3);
    QMap<QString, MacCompatibility> verdicts;
    for (const CatalogInstaller &i : *result)
        verdicts.insert(i.build, i.compatibility);
    EXPECT_EQ(verdicts.value("001-1"), MacCompatibility::compatible());
    EXPECT_EQ(verdicts.value("001-2"), MacCompatibility::unknown());
    EXPECT_EQ(verdicts.value("001-3"), MacCompatibility::unknown());
}

// Far more than an endless answer can push past a reader that stopped at
// its limit: the socket buffers of a loopback connection grow to tens of MB,
// and Qt's network thread reads without a bound for the moment before it
// learns the read-ahead (longer when the reading thread is starved). Only a
// reader that never lets go gets to the end.
constexpr qint64 kEndlessBytes = qint64(2) * 1024 * 1024 * 1024;
const QString kEndless = QStringLiteral("/endless/%1").arg(kEndlessBytes);

// What an endless answer sent once the reader let it go; nothing if it
// is still sending.
std::optional<qint64> sentWhenStopped(const ScriptedHttpServer &server, const QString &path)
{
    std::optional<qint64> sent;
    if (!QTest::qWaitFor([&] { return (sent = server.sentBytes(path)).has_value(); }, 30000))
        return std::nullopt;
    return sent;
}

TEST_F(CatalogManagerTest, ACatalogBeyondItsLimitIsNotRead)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    const QString releasePath = CatalogManager::catalogURL(CatalogType::publicRelease).path();
    const qint64 releaseSize = QFileInfo(s_tree->path() + releasePath).size();
    ASSERT_GT(releaseSize, 0);
    const qint64 limit = 1024 * 1024;

    CatalogManager manager;
    manager.setMaximumCatalogBytes(limit);
    AppleServers servers = AppleServers::current();
    servers.catalogServer = QUrl(scripted.baseURL() + kEndless);
    AppleServers::setCurrent(servers);
    const auto endless = installers(manager, CatalogType::publicRelease, true);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), URLError::make(URLError::dataLengthExceedsMaximum));
    const auto sent = sentWhenStopped(scripted, kEndless + releasePath);
    ASSERT_TRUE(sent) << "the endless catalog is still being read";
    EXPECT_GT(*sent, limit);
    EXPECT_LT(*sent, kEndlessBytes);

    // A catalog of the limit's size is read.
    AppleServers::setCurrent(std::nullopt);
    manager.setMaximumCatalogBytes(releaseSize);
    const auto whole = installers(manager, CatalogType::publicRelease, true);
    ASSERT_TRUE(whole) << whole.error().description.toStdString();
    EXPECT_FALSE(whole->isEmpty());
    manager.setMaximumCatalogBytes(releaseSize - 1);
    EXPECT_FALSE(installers(manager, CatalogType::publicRelease, true));
    EXPECT_GE(CatalogManager::kMaximumCatalogBytes, 256 * 1024 * 1024);
}

TEST_F(CatalogManagerTest, OneProductsEndlessOrSlowDocumentLeavesTheOthersAlone)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    const auto metadata = [](const QString &version, const QString &title) {
        return Plist::serialize(QVariantMap{{"CFBundleShortVersionString", version},
                                            {"localization", QVariantMap{{"English", QVariantMap{{"title", title}}}}}});
    };
    const auto distribution = [](const QString &title, const QString &version, const QString &build) {
        return QStringLiteral("<installer-gui-script><title>%1</title><auxinfo><dict><key>BUILD</key><string>%3</string>"
                              "<key>VERSION</key><string>%2</string></dict></auxinfo></installer-gui-script>")
            .arg(title, version, build)
            .toUtf8();
    };
    ASSERT_TRUE(scripted.put("sequoia.smd", metadata("15.7.1", "macOS Sequoia")));
    ASSERT_TRUE(scripted.put("sonoma.smd", metadata("14.8.1", "macOS Sonoma")));
    ASSERT_TRUE(scripted.put("sequoia.dist", distribution("SU_TITLE", "15.7.1", "24G231")));
    ASSERT_TRUE(scripted.put("sonoma.dist", distribution("SU_TITLE", "14.8.1", "23J30")));
    ASSERT_TRUE(scripted.put("tahoe.dist", distribution("macOS Tahoe", "26.1", "25B78")));
    ASSERT_TRUE(scripted.put("ventura.dist", distribution("macOS Ventura", "13.7.8", "22H730")));

    const QString endless = kEndless + "/093-1.smd";
    const auto product = [&](const QString &metadataPath, const QString &distributionName) {
        return QVariantMap{{"ExtendedMetaInfo", QVariantMap{{"InstallAssistantPackageIdentifiers", QVariantMap{}}}},
                           {"ServerMetadataURL", scripted.baseURL() + metadataPath},
                           {"Distributions", QVariantMap{{"English", scripted.baseURL() + "/file/" + distributionName}}},
                           {"Packages", QVariantList{QVariantMap{{"URL", scripted.baseURL() + "/file/pkg/InstallAssistant.pkg"}}}}};
    };
    const QVariantMap catalog{{"Products", QVariantMap{
        {"093-1", product(endless, "tahoe.dist")},
        {"093-2", product("/trickle/093-2.smd", "ventura.dist")},
        {"093-3", product("/file/sequoia.smd", "sequoia.dist")},
        {"093-4", product("/file/sonoma.smd", "sonoma.dist")},
    }}};
    ASSERT_TRUE(scripted.put("catalog", Plist::serialize(catalog)));
    AppleServers servers = AppleServers::current();
    servers.catalogServer = QUrl(scripted.baseURL() + "/file/catalog");
    AppleServers::setCurrent(servers);

    // The trickle outlasts its own time-out; the others answer at once.
    CatalogManager manager(CatalogSession::Configuration{30000, 4000});
    const auto result = installers(manager, CatalogType::publicRelease, true);
    ASSERT_TRUE(result) << result.error().description.toStdString();
    // Each product has what its own documents say; the two that could not
    // be read fall back to their distribution files.
    EXPECT_EQ(keys(*result), QStringList({"macOS Tahoe|26.1|25B78", "macOS Sequoia|15.7.1|24G231",
                                          "macOS Sonoma|14.8.1|23J30", "macOS Ventura|13.7.8|22H730"}));
    const auto sent = sentWhenStopped(scripted, endless);
    ASSERT_TRUE(sent) << "the endless document is still being read";
    EXPECT_GT(*sent, CatalogManager::kMaximumProductDocumentBytes);
    EXPECT_LT(*sent, kEndlessBytes);
}

} // namespace
