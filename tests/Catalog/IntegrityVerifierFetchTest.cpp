/*
 * Tests fetching a chunklist over HTTP. A successful answer gives its body, whether it comes
 * directly or after a redirect. Failed statuses, refused connections, non-HTTP URLs, silent
 * servers and bodies over a size limit give no value. Most tests use a fixture with a scripted
 * local server, which serves stored files and answers paths such as /status, /bytes and /stream.
 * One test serves a temporary directory over HTTPS and reads the access log to check the request
 * line and protocol. The detail overload takes three more numbers; the last is the byte limit that
 * the tests probe at 1000.
 */
#include "Catalog/IntegrityVerifier.h"
#include "support/LighttpdServer.h"
#include "support/QStringPrinting.h"
#include "support/OffMain.h"
#include "support/ScriptedHttpServer.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class FetchChunklist : public ::testing::Test
{
protected:
    // Stops each test at once if the scripted server did not start, so that later failures are not
    // blamed on the fetch.
    void SetUp() override { ASSERT_TRUE(m_server.isRunning()); }

    QUrl url(const QString &path) const { return QUrl(m_server.baseURL() + path); }

    ScriptedHttpServer m_server;
};

TEST_F(FetchChunklist, GivesTheBodyOfASuccessfulAnswerOnly)
{
    // 4 magic bytes plus 68 filler bytes make 72, the size of the smallest chunklist the parser
    // accepts: a 36-byte header and one 36-byte record.
    QByteArray chunklist("CNKL");
    chunklist.append(QByteArray(68, '\x01'));
    ASSERT_TRUE(m_server.put(QStringLiteral("InstallAssistant.chunklist"), chunklist));
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url("/file/InstallAssistant.chunklist")); }), chunklist);
    // Following a redirect must give the same bytes as the direct path.
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url("/redirect/InstallAssistant.chunklist")); }), chunklist);
    // Any answer other than a success, 302 included, gives no value, as does a stored file that is
    // absent.
    for (const char *path : {"/file/missing.chunklist", "/status/404", "/status/500", "/status/302"})
        EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url(path)); }), std::nullopt) << path;

    // An empty successful body is data, though not a chunklist.
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url("/bytes/0")); }), QByteArray(""));
}

// As the transfers and the catalog, the chunklist is asked for over HTTP/1.1
// from a server that offers HTTP/2 as well.
TEST(FetchChunklistProtocol, HTTP11FromAServerOfferingHTTP2)
{
    // The temporary directory becomes the HTTPS server's document root.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QByteArray chunklist("CNKL");
    chunklist.append(QByteArray(68, '\x01'));
    {
        QFile file(root.filePath(QStringLiteral("a.chunklist")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(chunklist), chunklist.size());
    }
    LighttpdServer secure(root.path(), LighttpdServer::Scheme::https);
    ASSERT_TRUE(secure.isRunning());
    // Lives until the end of the test, across the fetch below.
    TrustedCertificates trusted(secure.certificates());
    const QUrl url(secure.baseURL() + QStringLiteral("/a.chunklist"));
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url); }), chunklist);
    // The access log reaches its file through a pipe, a moment later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !secure.protocols().isEmpty(); }, 20000));
    // Exactly one request, for the file, is expected in the log.
    EXPECT_EQ(secure.requests(), QStringList{QStringLiteral("GET /a.chunklist")});
    EXPECT_EQ(secure.protocols(), QStringList{QStringLiteral("HTTP/1.1")});
}

TEST_F(FetchChunklist, NothingWithoutAServer)
{
    // Listening and then closing frees a local port, so the connection below is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const QUrl nowhere(QStringLiteral("http://127.0.0.1:%1/x.chunklist").arg(port));
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(nowhere); }), std::nullopt);
    // A file URL is not fetched, even for a file that may exist.
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(QUrl("file:///etc/hostname")); }), std::nullopt);
}

TEST_F(FetchChunklist, GivesUpOnASilentServer)
{
    // The wait is shortened from its minute; the server stays silent for 30 s.
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::detail::fetchChunklist(url("/silent"), 1500, 30000, 1000); }),
              std::nullopt);
    // The two calls swap which of the first two numbers is small; either way the fetch must give
    // up and return no value.
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::detail::fetchChunklist(url("/silent"), 30000, 1000, 1000); }),
              std::nullopt);
}

TEST_F(FetchChunklist, RefusesBodiesOverTheLimit)
{
    struct Case {
        const char *path;
        std::optional<QByteArray> expected;
    };
    // Both /bytes and /stream paths are probed at exactly the 1000-byte limit and one byte over
    // it; 5000000 is far over.
    const QList<Case> cases = {
        {"/bytes/1000", QByteArray(1000, 'b')},
        {"/bytes/1001", std::nullopt},
        {"/stream/1000", QByteArray(1000, 's')},
        {"/stream/1001", std::nullopt},
        {"/stream/5000000", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(offMain([&] { return IntegrityVerifier::detail::fetchChunklist(url(c.path), 30000, 30000, 1000); }),
                  c.expected)
            << c.path;
    // The real limit lets a large chunklist through.
    const qint64 large = 2 * 1024 * 1024;
    // 2 MiB must pass the public fetch's own limit and arrive whole.
    const auto big = offMain([&] { return IntegrityVerifier::fetchChunklist(url(QStringLiteral("/stream/%1").arg(large))); });
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), large);
}

} // namespace
