// Memory while the disk is slower than the network. lighttpd on 127.0.0.1
// serves a file of random bytes twice: over HTTP, and over HTTPS where it
// offers HTTP/2 (a certificate made for the run, trusted by this process
// alone). For each, `curl -s -o /dev/null` measures the network's rate (and
// shows the protocol it got), then the download session fetches the file
// while its writer keeps to a quarter of that rate (the write callback runs
// on the writer's thread after every write and waits out the difference, as
// a slow disk would). Prints the peak resident memory during each download
// and whether the downloaded file is the served one.
//
// usage: bench_slowwriter [size MiB = 4096] [folder = temp] [slowdown = 4]

#include "Catalog/DownloadSession.h"

#include "../support/DownloadBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

using bench::kMiB;

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
std::optional<qint64> statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return std::nullopt;
}

// Starts the peak resident size again from the current one.
bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// Writes no faster than `bytesPerSecond`, counted from its first write.
class SlowWriter : public DownloadSessionDelegate
{
public:
    SlowWriter(double bytesPerSecond, QString keepAt) : m_rate(bytesPerSecond), m_keepAt(std::move(keepAt)) {}

    void didResumeAtOffset(const DownloadTaskPointer &, qint64, qint64) override {}
    void didWriteData(const DownloadTaskPointer &, qint64 bytes, qint64 total, qint64) override
    {
        if (!m_clock.isValid())
            m_clock.start();
        ++writes;
        largestWrite = std::max(largestWrite, bytes);
        const qint64 ahead = qint64(double(total) / m_rate * 1e9) - m_clock.nsecsElapsed();
        if (ahead > 0)
            QThread::usleep(quint64(ahead / 1000));
    }
    void didFinishDownloadingToURL(const DownloadTaskPointer &task, const QUrl &location) override
    {
        status = task->statusCode();
        QFile::remove(m_keepAt);
        if (QFile::rename(location.toLocalFile(), m_keepAt))
            kept = m_keepAt;
    }
    void didCompleteWithError(const DownloadTaskPointer &, const std::optional<DownloadTaskError> &e) override
    {
        if (e)
            error = e->error.description;
        done.release();
    }

    QSemaphore done;
    int status = 0;
    qint64 writes = 0;
    qint64 largestWrite = 0;
    QString kept;
    QString error;

private:
    const double m_rate;
    const QString m_keepAt;
    QElapsedTimer m_clock;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const qint64 sizeMiB = args.value(0, QStringLiteral("4096")).toLongLong();
    const QString folder = args.value(1, QDir::tempPath());
    const double slowdown = args.value(2, QStringLiteral("4")).toDouble();
    if (sizeMiB <= 0 || slowdown < 1) {
        std::fprintf(stderr, "usage: bench_slowwriter [size MiB] [folder] [slowdown >= 1]\n");
        return 2;
    }
    QTemporaryDir work(QDir(folder).filePath(QStringLiteral("bench-slowwriter-XXXXXX")));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(folder));
        return 1;
    }
    // The session keeps its partial file in the temporary directory: here,
    // on the disk chosen and apart from any other program's downloads.
    const QString temporary = work.filePath(QStringLiteral("tmp"));
    QDir().mkpath(temporary);
    qputenv("TMPDIR", QFile::encodeName(temporary));
    const QString root = work.filePath(QStringLiteral("www"));
    QDir().mkpath(root);
    const QString served = root + QStringLiteral("/InstallAssistant.pkg");
    std::printf("writing %lld MiB of random bytes at %s\n", sizeMiB, qPrintable(served));
    if (!bench::writeRandomFile(served, sizeMiB * kMiB)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(served));
        return 1;
    }
    const double mib = double(sizeMiB);

    struct Run {
        const char *name;
        bool https;
        bool ran = false;
        QString curlProtocol;
        double networkRate = 0;
        double writerRate = 0;
        double seconds = 0;
        qint64 writes = 0;
        qint64 largestWrite = 0;
        std::optional<qint64> peakKiB;
        bool whole = false;
        QString error;
    };
    Run runs[] = {{"HTTP", false}, {"HTTPS, HTTP/2 offered", true}};
    bool peakReset = true;
    for (Run &run : runs) {
        std::printf("\n%s\n", run.name);
        bench::Server server(root, work.path(), run.https);
        if (server.port() == 0) {
            run.error = QStringLiteral("lighttpd did not start");
            std::fprintf(stderr, "lighttpd did not start\n");
            continue;
        }
        const QUrl url(QStringLiteral("%1://127.0.0.1:%2/InstallAssistant.pkg")
                           .arg(run.https ? QStringLiteral("https") : QStringLiteral("http"))
                           .arg(server.port()));
        QStringList curlArguments{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                  QStringLiteral("-w"), QStringLiteral("%{http_version}")};
        if (run.https) {
            curlArguments << QStringLiteral("--cacert") << server.certificatePath();
            // The session takes the certificate as curl does: trusted here alone.
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.addCaCertificates(QSslCertificate::fromPath(server.certificatePath()));
            QSslConfiguration::setDefaultConfiguration(configuration);
        }
        curlArguments << url.toString();

        QProcess curl;
        QElapsedTimer timer;
        timer.start();
        curl.start(QStringLiteral("curl"), curlArguments);
        if (!curl.waitForFinished(-1) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
            run.error = QStringLiteral("curl could not fetch the file");
            std::fprintf(stderr, "curl could not fetch %s\n", qPrintable(url.toString()));
            continue;
        }
        const double networkSeconds = double(timer.nsecsElapsed()) / 1e9;
        run.curlProtocol = QStringLiteral("HTTP/") + QString::fromLatin1(curl.readAllStandardOutput()).trimmed();
        run.networkRate = mib / networkSeconds;
        run.writerRate = run.networkRate / slowdown;
        std::printf("network (curl -s -o /dev/null, %s): %.3f s, %.0f MiB/s\n", qPrintable(run.curlProtocol),
                    networkSeconds, run.networkRate);
        std::printf("writer held to 1/%g of that: %.0f MiB/s\n", slowdown, run.writerRate);

        SlowWriter writer(run.writerRate * double(kMiB), work.filePath(QStringLiteral("fernolith.pkg")));
        const std::optional<qint64> before = statusKiB("VmRSS");
        peakReset = resetPeak() && peakReset;
        {
            DownloadSession session(&writer);
            timer.restart();
            DownloadTaskPointer task = session.downloadTask(url);
            task->setTaskDescription(url.toString());
            task->resume();
            writer.done.acquire();
            run.seconds = double(timer.nsecsElapsed()) / 1e9;
        }
        run.ran = true;
        run.peakKiB = statusKiB("VmHWM");
        run.writes = writer.writes;
        run.largestWrite = writer.largestWrite;
        run.error = writer.error;
        run.whole = writer.error.isEmpty() && writer.status == 200 && !writer.kept.isEmpty()
                    && bench::sameContent(served, writer.kept);
        if (!writer.kept.isEmpty())
            QFile::remove(writer.kept);

        std::printf("fernolith download of %lld MiB: %.3f s, %.0f MiB/s, %lld write callbacks, largest %.1f MiB\n",
                    sizeMiB, run.seconds, mib / run.seconds, run.writes, double(run.largestWrite) / double(kMiB));
        std::printf("resident memory before the download: %s MiB\n",
                    before ? qPrintable(QString::number(double(*before) / 1024, 'f', 1)) : "unknown");
    }
    QFile::remove(served);

    std::printf("\n%-24s %-10s %12s %13s %14s %12s  %s\n", "run", "curl got", "curl MiB/s", "writer MiB/s",
                "download MiB/s", "peak MiB", "file whole");
    bool allWhole = true;
    for (const Run &run : runs) {
        allWhole = allWhole && run.whole;
        std::printf("%-24s %-10s %12.0f %13.0f %14.0f %12s  %s%s%s\n", run.name, qPrintable(run.curlProtocol),
                    run.networkRate, run.writerRate, run.ran ? mib / run.seconds : 0.0,
                    run.peakKiB ? qPrintable(QString::number(double(*run.peakKiB) / 1024, 'f', 1)) : "unknown",
                    run.whole ? "yes" : "no", run.error.isEmpty() ? "" : ", ", qPrintable(run.error));
    }
    std::printf("peak resident memory %s (goal: under 256 MiB for each run)\n",
                peakReset ? "during each download" : "of the whole run so far");
    return allWhole ? 0 : 1;
}
