#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <optional>

// The download tests' server: a real lighttpd on 127.0.0.1 (a free port)
// serving a folder of its own:
//   /<name>          at full speed, byte ranges, ETag and Last-Modified;
//   /slow/<name>     the same, throttled to kbytesPerSecond per connection;
//   /norange/<name>  throttled, and byte ranges refused (no Accept-Ranges).
// Every request's line and Range header are read from lighttpd's own
// request log, which it writes as each request arrives.
class DownloadServer
{
public:
    explicit DownloadServer(int kbytesPerSecond = 64);
    ~DownloadServer();
    DownloadServer(const DownloadServer &) = delete;
    DownloadServer &operator=(const DownloadServer &) = delete;

    bool isRunning() const { return m_running; }
    quint16 port() const { return m_port; }
    QString documentRoot() const;

    // Writes a file of `size` pseudo-random bytes at the path (for example
    // "slow/a.pkg") and returns its content.
    QByteArray addFile(const QString &path, qint64 size);
    QUrl url(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const;

    struct Request {
        QString path;
        std::optional<QString> range; // the Range header's value
    };
    QList<Request> requests() const;
    QList<Request> requestsFor(const QString &path) const;

    // Stops the server where it is (SIGSTOP), so that a transfer waits with
    // its connection open and its file part written; release() lets it go on.
    bool hold();
    bool release();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    bool m_running = false;
};
