// Downloading against curl, side by side in one run: lighttpd on 127.0.0.1
// serves a file of random bytes, which is fetched through the application's
// download path (its URL session, the progress snapshots of every write
// callback with their status text, staging as <UUID>.pkg; no verification)
// and by `curl -s -o`. Both copies are compared with the served file.
//
// usage: bench_download [size MiB = 1024] [folder = temp] [runs = 1]

#include "Catalog/DownloadManager.h"
#include "Catalog/DownloadSession.h"

#include "../support/DownloadBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using bench::kMiB;
using bench::sameContent;
using bench::Server;
using bench::writeRandomFile;

// The download manager's work on each callback, without its rows: a
// progress snapshot for every write and its status text when one is shown,
// the finished file staged as <UUID>.pkg in the staging folder.
class Receiver : public DownloadSessionDelegate
{
public:
    explicit Receiver(qint64 catalogSize)
    {
        m_meta.catalogSize = catalogSize;
        m_meta.sampleTime = QDateTime::currentDateTimeUtc();
        m_meta.lastUIUpdate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    }
    void didResumeAtOffset(const DownloadTaskPointer &, qint64 offset, qint64) override
    {
        m_meta.sampleBytes = offset;
        m_meta.sampleTime = QDateTime::currentDateTimeUtc();
    }
    void didWriteData(const DownloadTaskPointer &, qint64, qint64 total, qint64 expected) override
    {
        ++writes;
        if (const auto snapshot =
                DownloadManager::nextProgressSnapshot(m_meta, nullptr, total, expected, QDateTime::currentDateTimeUtc())) {
            lastStatus = DownloadManager::statusText(*snapshot);
            ++shown;
        }
    }
    void didFinishDownloadingToURL(const DownloadTaskPointer &task, const QUrl &location) override
    {
        status = task->statusCode();
        const QString folder = DownloadSession::stagingFolder();
        const QString target = folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces)
                               + QStringLiteral(".pkg");
        if (QDir().mkpath(folder) && QFile::rename(location.toLocalFile(), target))
            staged = target;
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
    qint64 shown = 0;
    QString lastStatus;
    QString staged;
    QString error;

private:
    DownloadManager::TransferMeta m_meta;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const qint64 sizeMiB = args.value(0, QStringLiteral("1024")).toLongLong();
    const QString folder = args.value(1, QDir::tempPath());
    const int runs = std::max(1, args.value(2, QStringLiteral("1")).toInt());
    if (sizeMiB <= 0) {
        std::fprintf(stderr, "usage: bench_download [size MiB] [folder] [runs]\n");
        return 2;
    }
    QTemporaryDir work(QDir(folder).filePath(QStringLiteral("bench-download-XXXXXX")));
    if (!work.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(folder));
        return 1;
    }
    const QString root = work.filePath(QStringLiteral("www"));
    QDir().mkpath(root);
    const QString served = root + QStringLiteral("/InstallAssistant.pkg");
    std::printf("writing %lld MiB of random bytes at %s\n", sizeMiB, qPrintable(served));
    if (!writeRandomFile(served, sizeMiB * kMiB)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(served));
        return 1;
    }
    Server server(root, work.path());
    if (server.port() == 0) {
        std::fprintf(stderr, "lighttpd did not start\n");
        return 1;
    }
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/InstallAssistant.pkg").arg(server.port()));
    std::printf("serving %s\n", qPrintable(url.toString()));

    std::vector<double> ours, curl;
    bool allOk = true;
    for (int run = 1; run <= runs; ++run) {
        Receiver receiver(sizeMiB * kMiB);
        double seconds = 0;
        {
            DownloadSession session(&receiver);
            QElapsedTimer timer;
            timer.start();
            DownloadTaskPointer task = session.downloadTask(url);
            task->setTaskDescription(url.toString());
            task->resume();
            receiver.done.acquire();
            seconds = double(timer.nsecsElapsed()) / 1e9;
        }
        ours.push_back(seconds);
        const bool oursOk = receiver.error.isEmpty() && receiver.status == 200 && !receiver.staged.isEmpty()
                            && sameContent(served, receiver.staged);
        if (!receiver.staged.isEmpty())
            QFile::remove(receiver.staged);

        const QString curlCopy = work.filePath(QStringLiteral("curl.pkg"));
        QProcess process;
        QElapsedTimer timer;
        timer.start();
        process.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), curlCopy, url.toString()});
        const bool curlRan = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
                             && process.exitCode() == 0;
        curl.push_back(double(timer.nsecsElapsed()) / 1e9);
        const bool curlOk = curlRan && sameContent(served, curlCopy);
        QFile::remove(curlCopy);

        std::printf("run %d: fernolith %.3f s (%lld write callbacks, %lld shown; last: %s)   curl %.3f s\n", run,
                    ours.back(), receiver.writes, receiver.shown, qPrintable(receiver.lastStatus), curl.back());
        if (!oursOk)
            std::fprintf(stderr, "fernolith's copy is not the served file%s%s\n",
                         receiver.error.isEmpty() ? "" : ": ", qPrintable(receiver.error));
        if (!curlOk)
            std::fprintf(stderr, "curl's copy is not the served file\n");
        allOk = allOk && oursOk && curlOk;
    }
    QFile::remove(served);

    const double mib = double(sizeMiB);
    const double o = *std::min_element(ours.begin(), ours.end());
    const double c = *std::min_element(curl.begin(), curl.end());
    std::printf("\nbest of %d runs over %lld MiB:\n", runs, sizeMiB);
    std::printf("  fernolith download   %8.3f s  %8.0f MiB/s\n", o, mib / o);
    std::printf("  curl -s -o           %8.3f s  %8.0f MiB/s\n", c, mib / c);
    std::printf("  ratio fernolith/curl %8.2f (time; above 1 is slower than curl)\n", o / c);
    if (!allOk) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    return 0;
}
