#include "support/LighttpdServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

LighttpdServer::LighttpdServer(const QString &documentRoot, Scheme scheme) : m_scheme(scheme)
{
    if (m_scheme == Scheme::https && !makeCertificate())
        return;
    // The free port is only free until lighttpd binds it: try again on a clash.
    for (int attempt = 0; attempt < 5 && !isRunning(); ++attempt)
        startOnce(documentRoot);
}

LighttpdServer::~LighttpdServer()
{
    stop();
}

bool LighttpdServer::startOnce(const QString &documentRoot)
{
    if (!m_dir.isValid())
        return false;
    int port = 0;
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost))
            return false;
        port = probe.serverPort();
    }
    const QString config = m_dir.filePath(QStringLiteral("lighttpd.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The access log goes through a pipe: lighttpd writes piped log lines
    // at once, where it buffers those of a log file.
    file.write(QStringLiteral("server.document-root = \"%1\"\n"
                              "server.bind = \"127.0.0.1\"\n"
                              "server.port = %2\n"
                              "server.modules = (\"mod_accesslog\")\n"
                              "accesslog.filename = \"|/bin/cat >> '%3'\"\n"
                              "server.errorlog = \"%4\"\n"
                              "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
                              // Files a test replaces are served anew at once.
                              "server.stat-cache-engine = \"disable\"\n")
                   .arg(documentRoot, QString::number(port), m_dir.filePath(QStringLiteral("access.log")),
                        m_dir.filePath(QStringLiteral("error.log")))
                   .toUtf8());
    if (m_scheme == Scheme::https) {
        // HTTP/2 is on by default; ALPN offers it beside HTTP/1.1.
        file.write(QStringLiteral("server.modules += (\"mod_openssl\")\n"
                                  "ssl.engine = \"enable\"\n"
                                  "ssl.pemfile = \"%1\"\n"
                                  "ssl.privkey = \"%2\"\n")
                       .arg(m_dir.filePath(QStringLiteral("cert.pem")), m_dir.filePath(QStringLiteral("key.pem")))
                       .toUtf8());
    }
    file.close();
    m_process.start(QStringLiteral("lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"), config});
    if (!m_process.waitForStarted(10000))
        return false;
    const bool listening = QTest::qWaitFor(
        [&] {
            if (m_process.state() != QProcess::Running)
                return true;
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(port));
            return socket.waitForConnected(200);
        },
        10000);
    if (!listening || m_process.state() != QProcess::Running) {
        m_process.kill();
        m_process.waitForFinished();
        return false;
    }
    m_port = port;
    return true;
}

void LighttpdServer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    m_port = 0;
}

bool LighttpdServer::makeCertificate()
{
    if (!m_dir.isValid())
        return false;
    // A short-lived self-signed certificate for the address the server binds.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), m_dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                   m_dir.filePath(QStringLiteral("cert.pem")), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1")});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0
           && !certificates().isEmpty();
}

QString LighttpdServer::baseURL() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_scheme == Scheme::https ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_port);
}

QList<QSslCertificate> LighttpdServer::certificates() const
{
    if (m_scheme != Scheme::https)
        return {};
    return QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("cert.pem")));
}

// The request line ("GET /path HTTP/1.1") of every answered request.
QStringList LighttpdServer::requestLines() const
{
    QFile file(m_dir.filePath(QStringLiteral("access.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression request(QStringLiteral("\"([A-Z]+ [^\"]+)\""));
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QRegularExpressionMatch match = request.match(QString::fromUtf8(line));
        if (match.hasMatch())
            lines.append(match.captured(1));
    }
    return lines;
}

QStringList LighttpdServer::requests() const
{
    QStringList out;
    for (const QString &line : requestLines())
        out.append(line.section(QLatin1Char(' '), 0, 1));
    return out;
}

QStringList LighttpdServer::protocols() const
{
    QStringList out;
    for (const QString &line : requestLines())
        out.append(line.section(QLatin1Char(' '), 2, 2));
    return out;
}

int LighttpdServer::requestCount(const QString &part) const
{
    int count = 0;
    for (const QString &line : requests())
        if (line.contains(part))
            ++count;
    return count;
}

TrustedCertificates::TrustedCertificates(const QList<QSslCertificate> &certificates)
    : m_previous(QSslConfiguration::defaultConfiguration())
{
    QSslConfiguration configuration = m_previous;
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

TrustedCertificates::~TrustedCertificates()
{
    QSslConfiguration::setDefaultConfiguration(m_previous);
}
