#include "support/DownloadServer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace {

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace

DownloadServer::DownloadServer(int kbytesPerSecond)
{
    const QString root = documentRoot();
    QDir().mkpath(root + QStringLiteral("/slow"));
    QDir().mkpath(root + QStringLiteral("/norange"));
    for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
        m_port = freePort();
        const QString config = QStringLiteral(R"(server.document-root = "%1"
server.bind = "127.0.0.1"
server.port = %2
server.errorlog = "%3"
debug.log-request-header = "enable"
mimetype.assign = ("" => "application/octet-stream")
$HTTP["url"] =~ "^/slow/" { connection.kbytes-per-second = %4 }
$HTTP["url"] =~ "^/norange/" {
  connection.kbytes-per-second = %4
  server.range-requests = "disable"
}
)")
                                   .arg(root)
                                   .arg(m_port)
                                   .arg(m_dir.filePath(QStringLiteral("requests.log")))
                                   .arg(kbytesPerSecond);
        QFile file(m_dir.filePath(QStringLiteral("lighttpd.conf")));
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(config.toUtf8());
        file.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"), file.fileName()});
        if (!m_process.waitForStarted(5000))
            return;
        for (int i = 0; i < 50 && m_process.state() == QProcess::Running; ++i) {
            if (accepts(m_port)) {
                m_running = true;
                break;
            }
            QThread::msleep(50);
        }
        if (!m_running) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

DownloadServer::~DownloadServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        release();
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

bool DownloadServer::hold()
{
    return m_process.state() == QProcess::Running && ::kill(pid_t(m_process.processId()), SIGSTOP) == 0;
}

bool DownloadServer::release()
{
    return m_process.state() == QProcess::Running && ::kill(pid_t(m_process.processId()), SIGCONT) == 0;
}

QString DownloadServer::documentRoot() const
{
    return m_dir.filePath(QStringLiteral("www"));
}

QByteArray DownloadServer::addFile(const QString &path, qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(quint32(qHash(path)));
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(generator.generate() & 0xff);
    const QString full = documentRoot() + QLatin1Char('/') + path;
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(data);
        // An older modification time, so the validators are settled.
        file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    }
    return data;
}

QUrl DownloadServer::url(const QString &path, const QString &host) const
{
    return QUrl(QStringLiteral("http://%1:%2/%3").arg(host).arg(m_port).arg(path));
}

QList<DownloadServer::Request> DownloadServer::requests() const
{
    QFile file(m_dir.filePath(QStringLiteral("requests.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // "... fd:8 rqst: GET /a HTTP/1.1", then that request's headers on
    // lines with the same fd.
    static const QRegularExpression line(QStringLiteral(R"(fd:(\d+) rqst: (.*)$)"));
    QList<Request> out;
    QHash<QString, qsizetype> current;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const auto match = line.match(QString::fromUtf8(raw));
        if (!match.hasMatch())
            continue;
        const QString fd = match.captured(1);
        const QString text = match.captured(2).trimmed();
        if (text.startsWith(QLatin1String("GET ")) || text.startsWith(QLatin1String("HEAD "))) {
            const QStringList parts = text.split(QLatin1Char(' '));
            out.append(Request{parts.value(1), std::nullopt});
            current.insert(fd, out.size() - 1);
        } else if (text.startsWith(QLatin1String("Range:"), Qt::CaseInsensitive) && current.contains(fd)) {
            out[current.value(fd)].range = text.mid(6).trimmed();
        }
    }
    return out;
}

QList<DownloadServer::Request> DownloadServer::requestsFor(const QString &path) const
{
    QList<Request> out;
    for (const Request &request : requests())
        if (request.path == path)
            out.append(request);
    return out;
}
