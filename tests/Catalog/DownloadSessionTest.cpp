/*
 * Exercises DownloadSession end to end against local HTTP servers, checking the delegate callbacks
 * it issues, the resume data it hands out and what it leaves in its staging folder. A Recorder
 * stands in for the delegate and logs every callback with its thread under a mutex, so the test
 * thread can poll it with QTest::qWaitFor while the session calls back on its own thread. Each
 * test builds a session around a recorder, starts a task with resume(), waits for the "complete"
 * event and then inspects the logged events. Resume data from one task is decoded with
 * DownloadResumeData, sometimes altered, and fed to a second task to check the range request it
 * makes and how it restarts.
 */
#include "Catalog/DownloadSession.h"
#include "Catalog/URLError.h"
#include "Platform/SystemPaths.h"
#include "support/DownloadServer.h"
#include "support/LighttpdServer.h"
#include "support/MacWorld.h"
#include "support/QStringPrinting.h"
#include "support/ScriptedHttpServer.h"
#include "support/TcpRelay.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// Records every callback with the thread it ran on; the finished file is
// copied before the session deletes it.
class Recorder : public DownloadSessionDelegate
{
public:
    struct Event {
        QString kind; // "resume", "write", "finish", "complete"
        // For resume this is the offset and for write the running total; b is the expected length
        // in both.
        qint64 a = 0;
        qint64 b = 0;
        QThread *thread = nullptr;
        // Set only on complete events, and empty there when the transfer succeeded.
        std::optional<DownloadTaskError> error;
        // Set only on finish events; stays empty if the file could not be opened, so a later
        // content comparison fails instead of crashing.
        QByteArray content;
        QString location;
    };

    void didResumeAtOffset(const DownloadTaskPointer &, qint64 offset, qint64 expected) override
    {
        add({QStringLiteral("resume"), offset, expected, QThread::currentThread()});
    }
    void didWriteData(const DownloadTaskPointer &, qint64, qint64 total, qint64 expected) override
    {
        // The per-call byte count is dropped; tests derive chunk sizes from the difference between
        // successive totals.
        add({QStringLiteral("write"), total, expected, QThread::currentThread()});
    }
    void didFinishDownloadingToURL(const DownloadTaskPointer &, const QUrl &location) override
    {
        // The file is read inside the callback, while it still exists at location, and loaded
        // whole into memory.
        QFile file(location.toLocalFile());
        Event event{QStringLiteral("finish"), 0, 0, QThread::currentThread()};
        if (file.open(QIODevice::ReadOnly))
            event.content = file.readAll();
        event.location = location.toLocalFile();
        add(event);
    }
    void didCompleteWithError(const DownloadTaskPointer &, const std::optional<DownloadTaskError> &error) override
    {
        Event event{QStringLiteral("complete"), 0, 0, QThread::currentThread()};
        event.error = error;
        add(event);
    }

    // Returns a copy taken under the lock, so callers can iterate while the delegate thread keeps
    // appending.
    QList<Event> events() const
    {
        QMutexLocker locker(&m_mutex);
        return m_events;
    }
    std::optional<Event> last(const QString &kind) const
    {
        // Scans the snapshot from the end so the newest event of that kind wins; gives an empty
        // optional when none was logged since the last clear().
        const auto all = events();
        for (auto it = all.crbegin(); it != all.crend(); ++it)
            if (it->kind == kind)
                return *it;
        return std::nullopt;
    }
    bool waitFor(const QString &kind, int ms = 20000) const
    {
        // QTest::qWaitFor also processes the calling thread's events, so objects on the test
        // thread such as BrokenServer keep serving while it waits; returns false on timeout.
        return QTest::qWaitFor([&] { return last(kind).has_value(); }, ms);
    }
    // The kinds in order, each run of writes folded into one.
    QStringList sequence() const
    {
        QStringList out;
        for (const Event &event : events())
            if (out.isEmpty() || out.last() != event.kind || event.kind != QLatin1String("write"))
                out.append(event.kind);
        return out;
    }
    void clear()
    {
        // Called between cases so last() and sequence() see only the current transfer.
        QMutexLocker locker(&m_mutex);
        m_events.clear();
    }

private:
    void add(const Event &event)
    {
        // Callbacks arrive on the delegate thread while the test thread reads, so every access to
        // m_events takes this lock.
        QMutexLocker locker(&m_mutex);
        m_events.append(event);
    }
    // Mutable so the const readers can lock it.
    mutable QMutex m_mutex;
    QList<Event> m_events;
};

QStringList stagedFiles()
{
    // Tests expect this to be empty once a transfer ends, unless resume data still points at a
    // staged file.
    return QDir(DownloadSession::stagingFolder()).entryList(QDir::Files);
}

class DownloadSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test before its body runs, so no case runs without a valid
        // world and a running server.
        ASSERT_TRUE(world.isValid());
        ASSERT_TRUE(server.isRunning());
    }

    // Waits until the transfer has written at least `bytes`.
    bool waitForBytes(qint64 bytes)
    {
        return QTest::qWaitFor([&] {
            const auto write = recorder.last(QStringLiteral("write"));
            // Uses the running total of the newest write event, so one large write can satisfy a
            // bigger threshold at once.
            return write && write->a >= bytes;
        }, 20000);
    }

    // Members are built in declaration order, so world exists before server starts and is
    // destroyed after it.
    MacWorld world;
    DownloadServer server;
    Recorder recorder;
};

TEST_F(DownloadSessionTest, WholeTransferRunsItsCallbacksInOrderOnTheSessionThread)
{
    // addFile returns the bytes it serves, kept here to compare with the finished file.
    const QByteArray content = server.addFile(QStringLiteral("whole.pkg"), 700 * 1000);
    DownloadSession session(&recorder);
    struct Case {
        QString path;
        int status;
        std::optional<QByteArray> content;
    };
    const Case cases[] = {
        {QStringLiteral("whole.pkg"), 200, content},
        // Any status ends as a finished file; judging it is the caller's part.
        {QStringLiteral("missing.pkg"), 404, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        recorder.clear();
        DownloadTaskPointer task = session.downloadTask(server.url(c.path));
        // Read back after completion to show the task keeps its description through the transfer.
        task->setTaskDescription(QStringLiteral("the id"));
        task->resume();
        ASSERT_TRUE(recorder.waitFor(QStringLiteral("complete")));
        EXPECT_FALSE(recorder.last(QStringLiteral("complete"))->error.has_value());
        // last(2) takes the final two folded kinds, so finish must come directly before complete,
        // after any writes.
        EXPECT_EQ(recorder.sequence().last(2), (QStringList{QStringLiteral("finish"), QStringLiteral("complete")}));
        // A fresh request must never report a resume.
        EXPECT_FALSE(recorder.sequence().contains(QStringLiteral("resume")));
        const auto finish = recorder.last(QStringLiteral("finish"));
        ASSERT_TRUE(finish);
        // The 404 body is not compared; only the status and the finish callback are checked.
        if (c.content) {
            EXPECT_TRUE(finish->content == *c.content);
        }
        EXPECT_EQ(task->statusCode(), c.status);
        EXPECT_EQ(task->taskDescription(), QStringLiteral("the id"));
        for (const auto &event : recorder.events()) {
            // No callback may run on the test thread, and each must run on the thread named
            // kDelegateQueueName.
            EXPECT_NE(event.thread, QThread::currentThread());
            EXPECT_EQ(event.thread->objectName(), QString::fromLatin1(DownloadSession::kDelegateQueueName));
        }
        // Not moved away by the finish callback: deleted.
        EXPECT_FALSE(QFile::exists(finish->location));
        EXPECT_TRUE(finish->location.startsWith(DownloadSession::stagingFolder()));
    }
}

TEST_F(DownloadSessionTest, PausedTransferContinuesWithARangeOrStartsOver)
{
    const QByteArray content = server.addFile(QStringLiteral("slow/resume.pkg"), 200 * 1000);
    DownloadSession session(&recorder);
    const QUrl url = server.url(QStringLiteral("slow/resume.pkg"));

    struct Case {
        QString name;
        bool spoilValidator; // the file changed on the server meanwhile
    };
    const Case cases[] = {{QStringLiteral("same file"), false}, {QStringLiteral("changed file"), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        recorder.clear();
        DownloadTaskPointer first = session.downloadTask(url);
        first->resume();
        // Cancels only after at least one byte was written, so the resume data has a nonzero
        // offset to carry.
        ASSERT_TRUE(waitForBytes(1));
        // The outer optional records whether the handler ran at all; the inner one is what it was
        // given, which may be empty.
        std::optional<std::optional<QByteArray>> handed;
        // The handler may run on another thread, so handed is written and read only under this
        // lock.
        QMutex mutex;
        first->cancelByProducingResumeData([&](std::optional<QByteArray> data) {
            QMutexLocker locker(&mutex);
            handed = data;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] {
            QMutexLocker locker(&mutex);
            return handed.has_value();
        }, 10000));
        ASSERT_TRUE(recorder.waitFor(QStringLiteral("complete")));
        // Cancelling for resume data still completes with the cancelled code.
        EXPECT_EQ(recorder.last(QStringLiteral("complete"))->error->error.code, URLError::cancelled);
        ASSERT_TRUE(handed->has_value());
        auto data = DownloadResumeData::decode(**handed);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->url, url);
        EXPECT_GT(data->bytes, 0);
        // The staged partial file must hold exactly the byte count the data claims.
        EXPECT_EQ(QFileInfo(data->file).size(), data->bytes);
        EXPECT_TRUE(DownloadSession::resumeDataIsUsable(**handed, url));
        // Saved before the validator is altered, for the Range check on the second request.
        const qint64 offset = data->bytes;
        // With another ETag and no Last-Modified, the stored identity no longer matches the
        // server's, and the test expects a 200 with the whole file instead of a 206.
        if (c.spoilValidator) {
            data->etag = QStringLiteral("\"changed\"");
            data->lastModified.clear();
        }

        recorder.clear();
        // Counted before the second task so exactly one new request can be asserted.
        const qsizetype before = server.requestsFor(QStringLiteral("/slow/resume.pkg")).size();
        // Built from re-encoded, possibly altered resume data rather than the bytes originally
        // handed out.
        DownloadTaskPointer second = session.downloadTask(data->encode());
        second->resume();
        ASSERT_TRUE(recorder.waitFor(QStringLiteral("complete"), 30000));
        EXPECT_FALSE(recorder.last(QStringLiteral("complete"))->error.has_value());
        const auto requests = server.requestsFor(QStringLiteral("/slow/resume.pkg"));
        ASSERT_EQ(requests.size(), before + 1);
        // Both cases still ask for a range from the saved offset; only the answer differs.
        EXPECT_EQ(requests.last().range, QStringLiteral("bytes=%1-").arg(offset));
        // The resume callback must come before any write.
        const auto resumed = recorder.events().first();
        EXPECT_EQ(resumed.kind, QStringLiteral("resume"));
        // 206 continues at the offset; a 200 for a changed file starts over.
        EXPECT_EQ(resumed.a, c.spoilValidator ? 0 : offset);
        EXPECT_EQ(resumed.b, content.size());
        EXPECT_EQ(second->statusCode(), c.spoilValidator ? 200 : 206);
        EXPECT_TRUE(recorder.last(QStringLiteral("finish"))->content == content);
    }
    // Neither the completed transfers nor the consumed resume data may leave a file behind.
    EXPECT_TRUE(stagedFiles().isEmpty()) << stagedFiles().join(QLatin1Char(' ')).toStdString();
}

// A connection that breaks resumes from the bytes its file holds, and the
// part of a file that changed on the server meanwhile is never appended to
// the old bytes, even from a server that ignores If-Range.
TEST_F(DownloadSessionTest, BrokenTransferResumesFromItsFileAndAChangedFileStartsOver)
{
    ScriptedHttpServer scripted;
    ASSERT_TRUE(scripted.isRunning());
    constexpr qint64 kLength = 8 * 1000 * 1000;
    constexpr qint64 kCut = 6 * 1000 * 1000; // far more than Qt buffers for a reply
    QByteArray before(kLength, Qt::Uninitialized);
    QByteArray after(kLength, Qt::Uninitialized);
    // Two different generated patterns, so a result mixing the old prefix with the new tail fails
    // the final comparison.
    for (qint64 i = 0; i < kLength; ++i) {
        before[i] = char(i * 7 % 251);
        after[i] = char(i * 13 % 241 + 1);
    }
    ASSERT_TRUE(scripted.put(QStringLiteral("f.bin"), before));
    ASSERT_TRUE(scripted.put(QStringLiteral("f.bin.new"), after));
    DownloadSession session(&recorder);

    // The scripted path embeds kCut; the test expects this transfer to break after exactly kCut
    // bytes with networkConnectionLost.
    DownloadTaskPointer first =
        session.downloadTask(QUrl(scripted.baseURL() + QStringLiteral("/changed/%1/f.bin/f.bin").arg(kCut)));
    first->resume();
    ASSERT_TRUE(recorder.waitFor(QStringLiteral("complete")));
    const auto broken = recorder.last(QStringLiteral("complete"));
    ASSERT_TRUE(broken->error);
    EXPECT_EQ(broken->error->error, URLError::make(URLError::networkConnectionLost));
    ASSERT_TRUE(broken->error->resumeData);
    const auto data = DownloadResumeData::decode(*broken->error->resumeData);
    ASSERT_TRUE(data);
    // The resume offset equals the cut point, and the partial file holds exactly the prefix that
    // was served.
    EXPECT_EQ(data->bytes, kCut);
    EXPECT_EQ(data->etag, QStringLiteral("\"f.bin-1\""));
    {
        QFile partial(data->file);
        ASSERT_TRUE(partial.open(QIODevice::ReadOnly));
        EXPECT_TRUE(partial.readAll() == before.left(data->bytes));
    }

    recorder.clear();
    // The resume data carried by the error is used as is.
    DownloadTaskPointer second = session.downloadTask(*broken->error->resumeData);
    second->resume();
    ASSERT_TRUE(recorder.waitFor(QStringLiteral("complete"), 30000));
    EXPECT_FALSE(recorder.last(QStringLiteral("complete"))->error.has_value());
    // The range was asked for; its 206 named another file, so the whole
    // new file was fetched from the start.
    EXPECT_EQ(scripted.ranges().mid(1), (QStringList{QStringLiteral("bytes=%1-").arg(data->bytes), QString()}));
    const auto resumed = recorder.last(QStringLiteral("resume"));
    ASSERT_TRUE(resumed);
    // Started over from zero against the full new length rather than continuing at kCut.
    EXPECT_EQ(resumed->a, 0);
    EXPECT_EQ(resumed->b, kLength);
    const auto finished = recorder.last(QStringLiteral("finish"));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->content.size(), kLength);
    // Only the new file's bytes may be in the result, none of the old prefix.
    EXPECT_TRUE(finished->content == after);
    EXPECT_TRUE(stagedFiles().isEmpty()) << stagedFiles().join(QLatin1Char(' ')).toStdString();
}

// A writer that falls behind the network holds the server back, over plain
// HTTP and over HTTPS where the server offers HTTP/2: the reply never keeps
// more than its cap unread, however far behind the writer is, and the file
// is still whole.
TEST_F(DownloadSessionTest, SlowWriterHoldsTheServerBackInsteadOfBuffering)
{
    // Stops at its first write until the test lets it go on.
    class HeldWriter : public Recorder
    {
    public:
        void didWriteData(const DownloadTaskPointer &task, qint64 bytes, qint64 total, qint64 expected) override
        {
            Recorder::didWriteData(task, bytes, total, expected);
            // exchange returns the previous flag, so only the first write blocks; later writes
            // pass straight through.
            if (!m_held.exchange(true))
                release.acquire();
        }
        // Public so the test thread can release the held writer.
        QSemaphore release;

    private:
        std::atomic<bool> m_held{false};
    };

    // Six times the read buffer, so a reply that keeps no more than about one buffer unread cannot
    // have taken the whole file while the writer is held.
    constexpr qint64 kLength = 6 * DownloadSession::kReadBufferBytes;
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    {
        QFile file(root.filePath(QStringLiteral("f.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(i % 256);
        // Whole blocks are written, so the file reaches exactly kLength only when kLength is a
        // multiple of the block size; the size check below depends on that.
        for (qint64 written = 0; written < kLength; written += block.size())
            ASSERT_EQ(file.write(block), block.size());
    }

    for (const auto scheme : {LighttpdServer::Scheme::http, LighttpdServer::Scheme::https}) {
        const bool https = scheme == LighttpdServer::Scheme::https;
        SCOPED_TRACE(https ? "https" : "http");
        LighttpdServer lighttpd(root.path(), scheme);
        ASSERT_TRUE(lighttpd.isRunning());
        TrustedCertificates trusted(lighttpd.certificates());
        // The test sees the server's bytes go by, and when the client stops
        // taking them.
        TcpRelay relay(quint16(lighttpd.port()));
        ASSERT_TRUE(relay.isListening());
        // Requests go to the relay's port, so every server byte passes through the relay and is
        // counted.
        const QString base = QStringLiteral("%1://127.0.0.1:%2").arg(https ? "https" : "http").arg(relay.port());
        if (https) {
            // The server does speak HTTP/2 to a client that takes it.
            QNetworkAccessManager client;
            QNetworkRequest request(QUrl(base + QStringLiteral("/f.bin")));
            // A one-byte range keeps the probe's traffic through the relay small.
            request.setRawHeader("Range", "bytes=0-0");
            std::unique_ptr<QNetworkReply> reply(client.get(request));
            ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 30000));
            ASSERT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
            // Confirms the HTTPS server negotiates HTTP/2, so the flow-control check covers that
            // protocol too.
            ASSERT_TRUE(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
        }
        // The probe's traffic already passed the relay; this baseline is subtracted from later
        // counts.
        const qint64 before = relay.bytesToClients();

        HeldWriter writer;
        DownloadSession session(&writer);
        DownloadTaskPointer task = session.downloadTask(QUrl(base + QStringLiteral("/f.bin")));
        task->resume();
        ASSERT_TRUE(writer.waitFor(QStringLiteral("write")));
        // Held, the writer lags the server by everything it has sent, until
        // the client takes no more or has taken the whole file.
        ASSERT_TRUE(QTest::qWaitFor([&] { return relay.clientStalled() || relay.bytesToClients() - before >= kLength; },
                                    60000));
        // Having stopped short of the whole file while the writer was held shows the client pushed
        // back on the server.
        EXPECT_LT(relay.bytesToClients() - before, kLength) << "the whole file came in while the writer was held";
        // Lets the first write return so the rest of the body can flow.
        writer.release.release();
        ASSERT_TRUE(writer.waitFor(QStringLiteral("complete"), 60000));
        EXPECT_FALSE(writer.last(QStringLiteral("complete"))->error.has_value());

        // Each write takes what the reply held when the writer came to it.
        qint64 previous = 0;
        qint64 largest = 0;
        for (const auto &event : writer.events()) {
            if (event.kind != QLatin1String("write"))
                continue;
            // The largest step between successive totals is the largest single write.
            largest = std::max(largest, event.a - previous);
            previous = event.a;
        }
        // The last write's total must be the full length.
        EXPECT_EQ(previous, kLength);
        // At the end of the body Qt hands on the little it holds below the
        // reply in one piece with the rest.
        EXPECT_LE(largest, DownloadSession::kReadBufferBytes + DownloadSession::kReadBufferBytes / 4);
        const auto finished = writer.last(QStringLiteral("finish"));
        ASSERT_TRUE(finished);
        ASSERT_EQ(finished->content.size(), kLength);
        bool whole = true;
        // Stops at the first byte that breaks the i % 256 pattern.
        for (qint64 i = 0; i < kLength && whole; ++i)
            whole = finished->content.at(i) == char(i % 256);
        EXPECT_TRUE(whole);
    }
}

TEST_F(DownloadSessionTest, StoppedTransfersKeepOrDropTheirPartialFile)
{
    server.addFile(QStringLiteral("norange/plain.pkg"), 400 * 1000);
    server.addFile(QStringLiteral("slow/kept.pkg"), 400 * 1000);
    DownloadSession session(&recorder);
    struct Case {
        QString path;
        bool askForResumeData;
        bool expectData;
    };
    const Case cases[] = {
        {QStringLiteral("norange/plain.pkg"), true, false}, // no Accept-Ranges: nothing to continue from
        {QStringLiteral("slow/kept.pkg"), false, false},    // a plain cancel drops what came
        {QStringLiteral("slow/kept.pkg"), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        recorder.clear();
        DownloadTaskPointer task = session.downloadTask(server.url(c.path));
        task->resume();
        ASSERT_TRUE(waitForBytes(1));
        std::optional<QByteArray> data;
        if (c.askForResumeData)
            task->cancelByProducingResumeData([&](std::optional<QByteArray> d) { data = d; });
        else
            task->cancel();
        ASSERT_TRUE(recorder.waitFor(QStringLiteral("complete")));
        EXPECT_EQ(recorder.last(QStringLiteral("complete"))->error->error,
                  URLError::make(URLError::cancelled));
        EXPECT_FALSE(recorder.last(QStringLiteral("complete"))->error->resumeData.has_value());
        EXPECT_EQ(data.has_value(), c.expectData);
        EXPECT_EQ(stagedFiles().size(), c.expectData ? 1 : 0);
        if (data) {
            DownloadSession::discardResumeData(*data);
            EXPECT_TRUE(stagedFiles().isEmpty());
        }
    }
}

// A server that answers every request with a body it never finishes: it
// sends part of it and then either closes the connection or goes silent.
class BrokenServer : public QObject
{
public:
    enum class Mode { closeMidBody, stall };
    BrokenServer(Mode mode, bool resumable) : m_mode(mode), m_resumable(resumable)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                m_sockets.append(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    // Answers only once a single read holds the blank line that ends a request
                    // head; bytes read before it are dropped.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // Promises 100000 bytes but sends 5000, so the body can never complete.
                    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n";
                    if (m_resumable)
                        head += "Accept-Ranges: bytes\r\nETag: \"v1\"\r\n";
                    socket->write(head + "\r\n" + QByteArray(5000, 'x'));
                    socket->flush();
                    // In stall mode the socket stays open and silent, so only the session's
                    // request timeout ends the transfer.
                    if (m_mode == Mode::closeMidBody)
                        socket->disconnectFromHost();
                });
            }
        });
        // Port 0 lets the system pick a free port; url() reads it back.
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/x.pkg").arg(m_server.serverPort())); }

private:
    Mode m_mode;
    bool m_resumable;
    QTcpServer m_server;
    QList<QTcpSocket *> m_sockets;
};

TEST_F(DownloadSessionTest, TransportErrorsCarryThePlatformCodesAndResumeDataWhenResumable)
{
    // A port nobody listens on.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        // The probe closes at the end of this block, leaving a port that was free a moment ago and
        // now has no listener.
        closedPort = probe.serverPort();
    }
    DownloadSession::Configuration quick;
    // Short so the stalled case times out within the wait.
    quick.requestTimeoutMs = 700;
    DownloadSession session(&recorder, quick);

    struct Case {
        QString name;
        std::optional<BrokenServer::Mode> mode;
        bool resumable;
        int code;
    };
    const Case cases[] = {
        {QStringLiteral("refused"), std::nullopt, false, URLError::cannotConnectToHost},
        {QStringLiteral("lost"), BrokenServer::Mode::closeMidBody, false, URLError::networkConnectionLost},
        {QStringLiteral("lost, resumable"), BrokenServer::Mode::closeMidBody, true, URLError::networkConnectionLost},
        {QStringLiteral("silent"), BrokenServer::Mode::stall, true, URLError::timedOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        recorder.clear();
        std::unique_ptr<BrokenServer> broken;
        // Used as is by the refused case, which has no server behind it.
        QUrl url = QUrl(QStringLiteral("http://127.0.0.1:%1/x.pkg").arg(closedPort));
        if (c.mode) {
            broken = std::make_unique<BrokenServer>(*c.mode, c.resumable);
            url = broken->url();
        }
        DownloadTaskPointer task = session.downloadTask(url);
        task->resume();
        ASSERT_TRUE(recorder.waitFor(QStringLiteral("complete")));
        const auto end = recorder.last(QStringLiteral("complete"));
        ASSERT_TRUE(end->error);
        EXPECT_EQ(end->error->error, URLError::make(URLError::Code(c.code)));
        // A broken transfer never reports finish.
        EXPECT_FALSE(recorder.sequence().contains(QStringLiteral("finish")));
        // Resume data comes only from the server that sent Accept-Ranges and an ETag.
        EXPECT_EQ(end->error->resumeData.has_value(), c.resumable);
        if (end->error->resumeData) {
            const auto data = DownloadResumeData::decode(*end->error->resumeData);
            ASSERT_TRUE(data);
            // The 5000 bytes BrokenServer sent before breaking off.
            EXPECT_EQ(data->bytes, 5000);
            EXPECT_EQ(data->etag, QStringLiteral("\"v1\""));
            EXPECT_EQ(QFileInfo(data->file).size(), 5000);
            // Discarded so the staging folder check below sees it empty.
            DownloadSession::discardResumeData(*end->error->resumeData);
        }
        EXPECT_TRUE(stagedFiles().isEmpty());
    }
}

TEST_F(DownloadSessionTest, ResumeDataIsUsableOnlyForItsOwnURLAndAStagedFile)
{
    const QUrl url(QStringLiteral("https://swcdn.apple.com/a/InstallAssistant.pkg"));
    QDir().mkpath(DownloadSession::stagingFolder());
    // A staged partial file of the kind the session writes, used as the valid case.
    const QString staged = DownloadSession::stagingFolder() + QStringLiteral("/download-1.partial");
    // A file outside the staging folder, which no resume data may use or delete.
    const QString outside = world.path(QStringLiteral("/Users/Shared/precious.txt"));
    for (const QString &path : {staged, outside}) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("12345");
    }
    const QString link = DownloadSession::stagingFolder() + QStringLiteral("/link.partial");
    // A link inside the staging folder that points to the outside file.
    ASSERT_TRUE(QFile::link(outside, link));
    auto make = [&](const QUrl &u, const QString &file) {
        DownloadResumeData data;
        data.url = u;
        data.etag = QStringLiteral("\"e\"");
        // Five bytes, matching the "12345" written to each file.
        data.bytes = 5;
        data.file = file;
        return data.encode();
    };
    struct Case {
        QString name;
        QByteArray data;
        bool usable;
        bool discardDeletes;
    };
    // Only own is usable; another URL names a staged file but the wrong URL, so discarding it
    // would delete staged, while the others point outside the folder directly, through "..", or
    // through a link, or do not decode at all.
    const Case cases[] = {
        {QStringLiteral("own"), make(url, staged), true, true},
        {QStringLiteral("another URL"), make(QUrl(QStringLiteral("https://swcdn.apple.com/b.pkg")), staged), false, true},
        {QStringLiteral("outside the staging folder"), make(url, outside), false, false},
        {QStringLiteral("climbing out"), make(url, DownloadSession::stagingFolder() + QStringLiteral("/../../../Users/Shared/precious.txt")), false, false},
        {QStringLiteral("a link out"), make(url, link), false, false},
        {QStringLiteral("not ours"), QByteArray("garbage"), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(DownloadSession::resumeDataIsUsable(c.data, url), c.usable);
    }
    // Discards only the cases whose file must survive; another URL is skipped so staged is still
    // there to check.
    for (const Case &c : cases) {
        if (c.discardDeletes)
            continue;
        DownloadSession::discardResumeData(c.data);
    }
    // Discarding the outside, climbing, link and garbage data must not have deleted either file.
    EXPECT_TRUE(QFile::exists(outside));
    EXPECT_TRUE(QFile::exists(staged));
    // Discarding the valid data deletes its staged file.
    DownloadSession::discardResumeData(cases[0].data);
    EXPECT_FALSE(QFile::exists(staged));
}

} // namespace
