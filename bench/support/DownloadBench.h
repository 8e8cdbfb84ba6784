#pragma once

// What the download benchmarks share: a file of random bytes, a byte-wise
// comparison and lighttpd serving a folder on 127.0.0.1 (over HTTP, or over
// HTTPS offering HTTP/2 with a certificate made for the run).

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

namespace bench {

constexpr qint64 kMiB = 1024 * 1024;

inline bool writeRandomFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(8 * kMiB, Qt::Uninitialized);
    quint64 state = 0x9e3779b97f4a7c15ull;
    for (qint64 written = 0; written < size;) {
        auto *words = reinterpret_cast<quint64 *>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        const qint64 n = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

inline bool sameContent(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(8 * kMiB) != fb.read(8 * kMiB))
            return false;
    }
    return true;
}

// lighttpd serving `root` on a free port of 127.0.0.1. With `https`, over
// TLS with a self-signed certificate for 127.0.0.1 (certificatePath()),
// offering HTTP/2 beside HTTP/1.1.
class Server
{
public:
    Server(const QString &root, const QString &workDir, bool https = false)
    {
        const QString name = https ? QStringLiteral("lighttpd-https") : QStringLiteral("lighttpd");
        if (https) {
            m_certificate = workDir + QStringLiteral("/cert.pem");
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"),
                          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                           QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                           QStringLiteral("-nodes"), QStringLiteral("-keyout"), workDir + QStringLiteral("/key.pem"),
                           QStringLiteral("-out"), m_certificate, QStringLiteral("-days"), QStringLiteral("2"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                           QStringLiteral("subjectAltName=IP:127.0.0.1")});
            if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
                return;
        }
        for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
            int port = 0;
            {
                QTcpServer probe;
                if (!probe.listen(QHostAddress::LocalHost))
                    return;
                port = probe.serverPort();
            }
            QFile config(workDir + QLatin1Char('/') + name + QStringLiteral(".conf"));
            if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return;
            config.write(QStringLiteral("server.document-root = \"%1\"\nserver.bind = \"127.0.0.1\"\n"
                                        "server.port = %2\nserver.errorlog = \"%3/%4-error.log\"\n"
                                        "mimetype.assign = (\"\" => \"application/octet-stream\")\n")
                             .arg(root)
                             .arg(port)
                             .arg(workDir, name)
                             .toUtf8());
            if (https) {
                // HTTP/2 is on by default; ALPN offers it beside HTTP/1.1.
                config.write(QStringLiteral("server.modules = (\"mod_openssl\")\nssl.engine = \"enable\"\n"
                                            "ssl.pemfile = \"%1\"\nssl.privkey = \"%2/key.pem\"\n")
                                 .arg(m_certificate, workDir)
                                 .toUtf8());
            }
            config.close();
            m_process.start(QStringLiteral("lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"), config.fileName()});
            if (!m_process.waitForStarted(5000))
                return;
            for (int i = 0; i < 100 && m_process.state() == QProcess::Running; ++i) {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, quint16(port));
                if (socket.waitForConnected(100)) {
                    m_port = port;
                    break;
                }
                QThread::msleep(50);
            }
            if (m_port == 0) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }
    ~Server()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    int port() const { return m_port; }
    // The PEM certificate a client must trust (https only).
    QString certificatePath() const { return m_certificate; }

private:
    QProcess m_process;
    int m_port = 0;
    QString m_certificate;
};

} // namespace bench
