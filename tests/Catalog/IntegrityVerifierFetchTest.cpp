#include "Catalog/IntegrityVerifier.h"
#include "Platform/Dispatch.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

namespace {

// A small HTTP server on 127.0.0.1 with the answers a chunklist server can
// give: files, error statuses, silence, and bodies of a chosen length with
// or without a Content-Length header.
const char *kServer = R"PY(
import http.server, os, sys, time
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def body(self, data, length=True):
        self.send_response(200)
        if length:
            self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        parts = self.path.strip('/').split('/')
        if parts[0] == 'file':
            try:
                data = open(os.path.join(root, parts[1]), 'rb').read()
            except OSError:
                return self.send_error(404)
            self.body(data)
        elif parts[0] == 'status':
            self.send_error(int(parts[1]))
        elif parts[0] == 'silent':
            time.sleep(30)
        elif parts[0] == 'bytes':
            self.body(b'b' * int(parts[1]))
        elif parts[0] == 'stream':
            self.body(b's' * int(parts[1]), length=False)
        elif parts[0] == 'redirect':
            self.send_response(302)
            self.send_header('Location', '/file/' + parts[1])
            self.end_headers()
        else:
            self.send_error(400)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

class FetchChunklist : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QFile script(m_dir.filePath("server.py"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(kServer);
        script.close();
        m_server.start("python3", {script.fileName(), m_dir.path()});
        ASSERT_TRUE(m_server.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([this] { return m_server.canReadLine(); }, 20000));
        m_port = m_server.readLine().trimmed().toInt();
        ASSERT_GT(m_port, 0);
    }
    void TearDown() override
    {
        m_server.kill();
        m_server.waitForFinished();
    }

    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)); }

    // Fetches on a worker thread, as the finishing step does, while the main
    // thread keeps its event loop going.
    static std::optional<QByteArray> offMain(const std::function<std::optional<QByteArray>()> &fetch)
    {
        bool done = false;
        std::optional<QByteArray> result;
        Dispatch::global([&] {
            auto r = fetch();
            Dispatch::main([&, r] {
                result = r;
                done = true;
            });
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 120000));
        return result;
    }

    QTemporaryDir m_dir;
    QProcess m_server;
    int m_port = 0;
};

TEST_F(FetchChunklist, GivesTheBodyOfASuccessfulAnswerOnly)
{
    QByteArray chunklist("CNKL");
    chunklist.append(QByteArray(68, '\x01'));
    {
        QFile file(m_dir.filePath("InstallAssistant.chunklist"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(chunklist);
    }
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url("/file/InstallAssistant.chunklist")); }), chunklist);
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url("/redirect/InstallAssistant.chunklist")); }), chunklist);
    for (const char *path : {"/file/missing.chunklist", "/status/404", "/status/500", "/status/302"})
        EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url(path)); }), std::nullopt) << path;

    // An empty successful body is data, though not a chunklist.
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(url("/bytes/0")); }), QByteArray(""));
}

TEST_F(FetchChunklist, NothingWithoutAServer)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const QUrl nowhere(QStringLiteral("http://127.0.0.1:%1/x.chunklist").arg(port));
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(nowhere); }), std::nullopt);
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::fetchChunklist(QUrl("file:///etc/hostname")); }), std::nullopt);
}

TEST_F(FetchChunklist, GivesUpOnASilentServer)
{
    // The wait is shortened from its minute; the server stays silent for 30 s.
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::detail::fetchChunklist(url("/silent"), 1500, 30000, 1000); }),
              std::nullopt);
    EXPECT_EQ(offMain([&] { return IntegrityVerifier::detail::fetchChunklist(url("/silent"), 30000, 1000, 1000); }),
              std::nullopt);
}

TEST_F(FetchChunklist, RefusesBodiesOverTheLimit)
{
    struct Case {
        const char *path;
        std::optional<QByteArray> expected;
    };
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
    const auto big = offMain([&] { return IntegrityVerifier::fetchChunklist(url(QStringLiteral("/stream/%1").arg(large))); });
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), large);
}

} // namespace
