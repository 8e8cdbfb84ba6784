#include "Catalog/DownloadSession.h"

#include "Catalog/URLError.h"

#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Replies are read and written in pieces of this size.
constexpr qint64 kPieceBytes = 256 * 1024;

bool writeAll(int fd, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= n;
    }
    return true;
}

QString canonicalStagingFolder()
{
    return QFileInfo(DownloadSession::stagingFolder()).canonicalFilePath();
}

// A partial file that lies directly inside the staging folder.
bool isStagedFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (info.isSymLink())
        return false;
    const QString folder = canonicalStagingFolder();
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    return !folder.isEmpty() && parent == folder && info.fileName() != QLatin1String(".")
           && info.fileName() != QLatin1String("..");
}

// The length a 416 names ("bytes */N"), or -1.
qint64 unsatisfiedRangeLength(const QNetworkReply &reply)
{
    static const QRegularExpression range(QStringLiteral("^\\s*bytes\\s+\\*/(\\d+)\\s*$"));
    const auto match = range.match(QString::fromLatin1(reply.rawHeader("Content-Range")));
    bool ok = false;
    const qint64 length = match.hasMatch() ? match.captured(1).toLongLong(&ok) : -1;
    return ok ? length : -1;
}

} // namespace

// ---- errors -------------------------------------------------------------------

namespace {

OperationError cannotWriteToFile()
{
    return OperationError{URLError::kDomain, -3003, QStringLiteral("The file could not be written.")};
}

} // namespace

// ---- resume data --------------------------------------------------------------

QByteArray DownloadResumeData::encode() const
{
    QVariantMap map;
    map.insert(QStringLiteral("url"), url.toString(QUrl::FullyEncoded));
    if (!etag.isEmpty())
        map.insert(QStringLiteral("etag"), etag);
    if (!lastModified.isEmpty())
        map.insert(QStringLiteral("lastModified"), lastModified);
    map.insert(QStringLiteral("bytes"), bytes);
    map.insert(QStringLiteral("file"), file);
    return Plist::serialize(map, Plist::Format::Binary);
}

std::optional<DownloadResumeData> DownloadResumeData::decode(const QByteArray &data)
{
    const auto value = Plist::parse(data);
    if (!value || value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = value->toMap();
    const QVariant url = map.value(QStringLiteral("url"));
    const QVariant bytes = map.value(QStringLiteral("bytes"));
    const QVariant file = map.value(QStringLiteral("file"));
    if (url.typeId() != QMetaType::QString || bytes.typeId() != QMetaType::LongLong
        || file.typeId() != QMetaType::QString)
        return std::nullopt;
    DownloadResumeData out;
    out.url = QUrl(url.toString(), QUrl::StrictMode);
    out.etag = map.value(QStringLiteral("etag")).toString();
    out.lastModified = map.value(QStringLiteral("lastModified")).toString();
    out.bytes = bytes.toLongLong();
    out.file = file.toString();
    if (!out.url.isValid() || out.bytes < 1 || (out.etag.isEmpty() && out.lastModified.isEmpty()))
        return std::nullopt;
    return out;
}

// ---- the session's core and thread ---------------------------------------------

struct DownloadSessionCore {
    QMutex mutex;
    bool alive = true;
    DownloadSessionWorker *worker = nullptr;
    QThread *thread = nullptr;
    DownloadSessionDelegate *delegate = nullptr;
    DownloadSession::Configuration configuration;
    std::atomic<quint64> nextIdentifier{1};

    // Runs fn on the session's thread, later. Nothing once the session ends.
    void post(std::function<void()> fn);
};

struct DownloadTask::Transfer {
    enum class State { suspended, running, completed };
    State state = State::suspended;
    std::optional<DownloadResumeData> resume; // what the task was made from
    QNetworkReply *reply = nullptr;
    QTimer *resourceTimer = nullptr;
    int fd = -1;
    QUrl url;
    QString file;
    bool headersHandled = false;
    qint64 written = 0;  // bytes in the file
    qint64 expected = -1; // the whole length, -1 when unknown
    qint64 bodyBytes = 0;   // bytes of this reply's body
    qint64 bodyLength = -1; // its Content-Length when that frames it, else -1
    bool acceptsRanges = false;
    QString etag;
    QString lastModified;
    bool cancelRequested = false;
    bool resourceTimedOut = false;
    // The server's file changed under a continued transfer, which started
    // over from byte 0 with a request of its own.
    bool restarted = false;
    // The partial file already held the whole length: this reply's body
    // (a 416's page) is read and dropped.
    bool wholeOnDisk = false;
    std::optional<OperationError> writeError;
    bool wantsResumeData = false;
    std::function<void(std::optional<QByteArray>)> resumeDataHandler;

    void closeFile()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void deleteFile()
    {
        closeFile();
        if (!file.isEmpty())
            QFile::remove(file);
    }
    ~Transfer() { closeFile(); }
};

class DownloadSessionWorker : public QObject
{
public:
    explicit DownloadSessionWorker(DownloadSessionCore *core) : m_core(core) {}

    void start(const DownloadTaskPointer &task);
    void cancel(const DownloadTaskPointer &task, bool produceResumeData,
                std::function<void(std::optional<QByteArray>)> completion);
    // False once the transfer has ended or its file holds the whole length.
    bool hasBytesToCome(const DownloadTaskPointer &task);
    // Ends every transfer without callbacks (the session is going away).
    void shutDown();

private:
    QNetworkAccessManager *manager();
    void sendRequest(const DownloadTaskPointer &task);
    void startOver(const DownloadTaskPointer &task);
    void handleHeaders(const DownloadTaskPointer &task);
    void handleReadyRead(const DownloadTaskPointer &task);
    void handleFinished(const DownloadTaskPointer &task);
    // Ends the task with the error; with resume data when `resumable` and
    // the bytes on disk can be continued, else the partial file goes.
    void fail(const DownloadTaskPointer &task, const OperationError &error, bool resumable = true);
    static std::optional<DownloadResumeData> resumeRecordOf(const DownloadTask::Transfer &transfer);
    std::optional<QByteArray> resumeDataOf(DownloadTask::Transfer &transfer) const;
    // Publishes what currentResumeData() answers for the task.
    void updateCheckpoint(const DownloadTaskPointer &task);
    void endWithCancel(const DownloadTaskPointer &task);
    void finishTask(const DownloadTaskPointer &task, const std::optional<DownloadTaskError> &error);
    bool openFile(DownloadTask::Transfer &transfer, bool append, qint64 keep);

    DownloadSessionCore *m_core;
    QNetworkAccessManager *m_manager = nullptr;
    QHash<quint64, DownloadTaskPointer> m_running;
    bool m_shuttingDown = false;
};

void DownloadSessionCore::post(std::function<void()> fn)
{
    QMutexLocker locker(&mutex);
    if (!alive || !worker)
        return;
    QMetaObject::invokeMethod(worker, std::move(fn), Qt::QueuedConnection);
}

QNetworkAccessManager *DownloadSessionWorker::manager()
{
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
        m_manager->setCache(nullptr);
        m_manager->setCookieJar(nullptr);
        m_manager->setAutoDeleteReplies(false);
    }
    return m_manager;
}

bool DownloadSessionWorker::openFile(DownloadTask::Transfer &transfer, bool append, qint64 keep)
{
    transfer.closeFile();
    const QByteArray path = QFile::encodeName(transfer.file);
    transfer.fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (transfer.fd < 0)
        return false;
    const qint64 length = append ? keep : 0;
    if (::ftruncate(transfer.fd, off_t(length)) != 0 || ::lseek(transfer.fd, off_t(length), SEEK_SET) < 0) {
        transfer.closeFile();
        return false;
    }
    transfer.written = length;
    return true;
}

void DownloadSessionWorker::start(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    if (t.state != DownloadTask::Transfer::State::suspended || m_shuttingDown)
        return;
    t.state = DownloadTask::Transfer::State::running;
    t.url = task->originalURL();
    m_running.insert(task->taskIdentifier(), task);

    const QString folder = DownloadSession::stagingFolder();
    QDir().mkpath(folder);
    // Continue only from a partial file that still holds the bytes the
    // resume data names.
    if (t.resume && isStagedFile(t.resume->file) && QFileInfo(t.resume->file).size() >= t.resume->bytes)
        t.file = t.resume->file;
    else
        t.resume.reset();
    if (t.file.isEmpty())
        t.file = folder + QStringLiteral("/download-") + QUuid::createUuid().toString(QUuid::WithoutBraces)
                 + QStringLiteral(".partial");
    if (!openFile(t, t.resume.has_value(), t.resume ? t.resume->bytes : 0)) {
        fail(task, cannotWriteToFile());
        return;
    }
    updateCheckpoint(task);
    sendRequest(task);
}

void DownloadSessionWorker::sendRequest(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    QNetworkRequest request(task->originalURL());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(m_core->configuration.requestTimeoutMs);
    // Qt's HTTP/2 takes in whatever the server sends, whatever the read
    // buffer below says, so a slow disk would leave the file in memory. One
    // large file gains nothing from HTTP/2: ask for HTTP/1.1 alone.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (t.resume) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(t.resume->bytes) + '-');
        request.setRawHeader("If-Range",
                             (t.resume->etag.isEmpty() ? t.resume->lastModified : t.resume->etag).toUtf8());
    }
    QNetworkReply *reply = manager()->get(request);
    // Qt stops taking bytes from the socket while this much waits unread, so
    // a disk slower than the network holds the server back through TCP
    // instead of filling memory. When the connection drops, Qt hands on what
    // it took from the socket only up to this cap, hence one far above the
    // writer's ordinary lag. A writer a whole cap behind may miss the few
    // bytes Qt held back; the resume data names the bytes in the file, so
    // the next request asks for those again.
    reply->setReadBufferSize(DownloadSession::kReadBufferBytes);
    t.reply = reply;
    std::weak_ptr<DownloadTask> weak = task;
    auto with = [weak](auto fn) {
        return [weak, fn] {
            if (auto strong = weak.lock())
                fn(strong);
        };
    };
    connect(reply, &QNetworkReply::readyRead, this, with([this](const DownloadTaskPointer &p) { handleReadyRead(p); }));
    connect(reply, &QNetworkReply::finished, this, with([this](const DownloadTaskPointer &p) { handleFinished(p); }));
    if (t.resourceTimer)
        return;
    t.resourceTimer = new QTimer(this);
    t.resourceTimer->setSingleShot(true);
    connect(t.resourceTimer, &QTimer::timeout, this, with([](const DownloadTaskPointer &p) {
        DownloadTask::Transfer &tr = *p->m_transfer;
        if (tr.reply && tr.state == DownloadTask::Transfer::State::running) {
            tr.resourceTimedOut = true;
            tr.reply->abort();
        }
    }));
    t.resourceTimer->start(std::chrono::milliseconds(m_core->configuration.resourceTimeoutMs));
}

// A server that ignores If-Range answers a changed file with a part of the
// new one, or with a 416 naming the new file's length: appending to the old
// bytes would splice two files, and asking for the same range again would
// fail again. Drop this reply and the partial file, and fetch the whole file
// again.
void DownloadSessionWorker::startOver(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    if (t.reply) {
        t.reply->disconnect(this);
        t.reply->abort();
        t.reply->deleteLater();
        t.reply = nullptr;
    }
    t.resume.reset();
    t.restarted = true;
    t.headersHandled = false;
    t.bodyBytes = 0;
    t.bodyLength = -1;
    t.acceptsRanges = false;
    t.etag.clear();
    t.lastModified.clear();
    if (!openFile(t, false, 0)) {
        fail(task, cannotWriteToFile());
        return;
    }
    updateCheckpoint(task);
    sendRequest(task);
}

void DownloadSessionWorker::handleHeaders(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    if (t.headersHandled || !t.reply)
        return;
    const QVariant statusValue = t.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        return;
    t.headersHandled = true;
    const int status = statusValue.toInt();
    bool lengthOk = false;
    const qint64 contentLength = t.reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthOk);
    {
        QMutexLocker locker(&task->m_mutex);
        task->m_statusCode = status;
        task->m_expectedLength = lengthOk ? contentLength : -1;
    }
    // A chunked body is framed by its chunks, whatever Content-Length says;
    // informational, 204 and 304 answers have no body.
    const bool chunked = t.reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
    const bool bodyless = status < 200 || status == 204 || status == 304;
    t.bodyLength = lengthOk && !chunked && !bodyless ? contentLength : -1;
    const bool success = status == 200 || status == 206;
    t.acceptsRanges = success && (status == 206
                                  || t.reply->rawHeader("Accept-Ranges").toLower().contains("bytes"));
    t.etag = QString::fromLatin1(t.reply->rawHeader("ETag"));
    t.lastModified = QString::fromLatin1(t.reply->rawHeader("Last-Modified"));

    if (!t.resume) {
        t.expected = lengthOk ? contentLength : -1;
        if (t.restarted)
            m_core->delegate->didResumeAtOffset(task, 0, t.expected);
        return;
    }
    // The length a 416 names; -1 for any other answer, or none named.
    const qint64 unsatisfied = status == 416 ? unsatisfiedRangeLength(*t.reply) : -1;
    qint64 offset = 0;
    if (status == 206) {
        // "bytes N-M/T": only a reply that starts where the file ends continues it.
        static const QRegularExpression range(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
        const QString sent = QString::fromLatin1(t.reply->rawHeader("Content-Range"));
        const auto match = range.match(sent);
        const qint64 start = match.hasMatch() ? match.captured(1).toLongLong() : -1;
        const QString total = match.captured(3);
        if (start == 0) {
            // From the first byte on: the whole file, as a 200 would bring it.
            if (!openFile(t, false, 0)) {
                fail(task, cannotWriteToFile());
                return;
            }
            updateCheckpoint(task);
        } else if (start != t.resume->bytes) {
            // Neither the bytes asked for nor the whole file: nothing to
            // continue from, and asking again would get the same answer.
            const QString what = sent.isEmpty() ? QStringLiteral("no range")
                                                : QStringLiteral("the range \u201c%1\u201d").arg(sent.trimmed());
            fail(task,
                 OperationError{URLError::kDomain, URLError::badServerResponse,
                                QStringLiteral("The server sent %1 for a request from byte %2.").arg(what).arg(t.resume->bytes)},
                 false);
            return;
        } else {
            // The part must be of the file the partial one holds the start of.
            const bool sameFile = !t.resume->etag.isEmpty() ? t.etag == t.resume->etag
                                                            : t.lastModified == t.resume->lastModified;
            if (!sameFile) {
                startOver(task);
                return;
            }
            offset = t.resume->bytes;
        }
        t.expected = total == QLatin1String("*") ? (lengthOk ? offset + contentLength : -1) : total.toLongLong();
    } else if (unsatisfied == t.resume->bytes) {
        // Asked for what follows the last byte (a pause or quit came after
        // it, before the body's end was known): nothing is missing.
        t.wholeOnDisk = true;
        {
            QMutexLocker locker(&task->m_mutex);
            task->m_foundWholeFile = true;
        }
        offset = t.resume->bytes;
        t.expected = offset;
    } else if (unsatisfied >= 0) {
        // The server's file has another length than the one the partial
        // file holds the start of: it changed, and a server that ignores
        // If-Range says so this way. Asking again would get the same answer.
        startOver(task);
        return;
    } else if (status < 200 || status > 299) {
        // An error answer brings none of the file: the bytes on disk stay,
        // with resume data, for the next attempt or the next start.
        fail(task, URLError::badServerResponseStatus(status));
        return;
    } else {
        // Any other answer brings the whole file: it starts the file again.
        if (!openFile(t, false, 0)) {
            fail(task, cannotWriteToFile());
            return;
        }
        updateCheckpoint(task);
        t.expected = lengthOk ? contentLength : -1;
    }
    m_core->delegate->didResumeAtOffset(task, offset, t.expected);
}

void DownloadSessionWorker::handleReadyRead(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    if (t.state != DownloadTask::Transfer::State::running || !t.reply || t.writeError)
        return;
    QNetworkReply *const reply = t.reply;
    handleHeaders(task);
    if (t.state != DownloadTask::Transfer::State::running || t.reply != reply)
        return;
    if (t.wholeOnDisk) {
        while (t.reply->bytesAvailable() > 0 && !t.reply->read(kPieceBytes).isEmpty()) {
        }
        return;
    }
    qint64 received = 0;
    while (t.reply->bytesAvailable() > 0) {
        const QByteArray piece = t.reply->read(kPieceBytes);
        if (piece.isEmpty())
            break;
        if (!writeAll(t.fd, piece.constData(), piece.size())) {
            t.writeError = cannotWriteToFile();
            t.reply->abort();
            return;
        }
        received += piece.size();
        t.written += piece.size();
        t.bodyBytes += piece.size();
    }
    if (received > 0) {
        updateCheckpoint(task);
        m_core->delegate->didWriteData(task, received, t.written, t.expected);
    }
}

std::optional<DownloadResumeData> DownloadSessionWorker::resumeRecordOf(const DownloadTask::Transfer &t)
{
    // Until this reply has put a byte in the file, the file still holds what
    // the task was made from, whatever became of the request.
    if (t.resume && t.bodyBytes == 0 && t.written == t.resume->bytes && t.fd >= 0)
        return t.resume;
    if (!t.acceptsRanges || t.written < 1 || (t.etag.isEmpty() && t.lastModified.isEmpty()) || t.fd < 0)
        return std::nullopt;
    DownloadResumeData data;
    data.url = t.url;
    data.etag = t.etag;
    data.lastModified = t.lastModified;
    data.bytes = t.written;
    data.file = t.file;
    return data;
}

std::optional<QByteArray> DownloadSessionWorker::resumeDataOf(DownloadTask::Transfer &t) const
{
    if (const auto data = resumeRecordOf(t))
        return data->encode();
    return std::nullopt;
}

void DownloadSessionWorker::updateCheckpoint(const DownloadTaskPointer &task)
{
    const DownloadTask::Transfer &t = *task->m_transfer;
    auto record = t.state == DownloadTask::Transfer::State::running && !t.cancelRequested ? resumeRecordOf(t)
                                                                                          : std::nullopt;
    QMutexLocker locker(&task->m_mutex);
    task->m_checkpoint = std::move(record);
}

void DownloadSessionWorker::handleFinished(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    if (t.state != DownloadTask::Transfer::State::running || m_shuttingDown)
        return;
    if (t.cancelRequested) {
        endWithCancel(task);
        return;
    }
    // Whatever arrived before the reply ended belongs in the file, a broken
    // connection's bytes too: resume data made without them would ask the
    // server again for bytes it already sent.
    QNetworkReply *const reply = t.reply;
    if (!t.writeError)
        handleReadyRead(task);
    if (t.state != DownloadTask::Transfer::State::running || t.reply != reply)
        return;
    if (t.writeError) {
        fail(task, *t.writeError);
        return;
    }
    handleHeaders(task);
    if (t.state != DownloadTask::Transfer::State::running || t.reply != reply)
        return;
    const QNetworkReply::NetworkError error = t.reply->error();
    // A reply with an HTTP status reached its end whatever the status was:
    // errors from 200 on are Qt's names for HTTP statuses.
    const bool hasStatus = t.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (hasStatus && (error == QNetworkReply::NoError || int(error) >= 200)) {
        while (!t.wholeOnDisk && t.reply->bytesAvailable() > 0) {
            const QByteArray piece = t.reply->read(kPieceBytes);
            if (!writeAll(t.fd, piece.constData(), piece.size())) {
                fail(task, cannotWriteToFile());
                return;
            }
            t.written += piece.size();
            t.bodyBytes += piece.size();
        }
        // Qt may end a reply whose connection closed early as if it were
        // whole: a body short of its Content-Length is a lost connection.
        if (!t.wholeOnDisk && t.bodyLength >= 0 && t.bodyBytes < t.bodyLength) {
            fail(task, URLError::make(URLError::networkConnectionLost));
            return;
        }
        t.closeFile();
        m_core->delegate->didFinishDownloadingToURL(task, QUrl::fromLocalFile(t.file));
        QFile::remove(t.file);
        finishTask(task, std::nullopt);
        return;
    }
    // Qt's transfer time-out also ends a reply as OperationCanceledError;
    // our own cancellations never reach this point.
    fail(task, URLError::fromNetworkError(error, t.resourceTimedOut || error == QNetworkReply::OperationCanceledError));
}

void DownloadSessionWorker::fail(const DownloadTaskPointer &task, const OperationError &error, bool resumable)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    DownloadTaskError out{error, std::nullopt};
    if (resumable && error.code != cannotWriteToFile().code)
        out.resumeData = resumeDataOf(t);
    if (out.resumeData)
        t.closeFile();
    else
        t.deleteFile();
    finishTask(task, out);
}

void DownloadSessionWorker::endWithCancel(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    std::optional<QByteArray> data;
    if (t.wantsResumeData)
        data = resumeDataOf(t);
    if (data)
        t.closeFile();
    else
        t.deleteFile();
    auto handler = std::move(t.resumeDataHandler);
    t.resumeDataHandler = nullptr;
    if (handler)
        handler(data);
    finishTask(task, DownloadTaskError{URLError::make(URLError::cancelled), std::nullopt});
}

void DownloadSessionWorker::finishTask(const DownloadTaskPointer &task, const std::optional<DownloadTaskError> &error)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    t.state = DownloadTask::Transfer::State::completed;
    t.closeFile();
    updateCheckpoint(task);
    if (t.resourceTimer) {
        t.resourceTimer->stop();
        t.resourceTimer->deleteLater();
        t.resourceTimer = nullptr;
    }
    if (t.reply) {
        t.reply->disconnect(this);
        if (t.reply->isRunning())
            t.reply->abort();
        t.reply->deleteLater();
        t.reply = nullptr;
    }
    m_running.remove(task->taskIdentifier());
    m_core->delegate->didCompleteWithError(task, error);
}

void DownloadSessionWorker::cancel(const DownloadTaskPointer &task, bool produceResumeData,
                                   std::function<void(std::optional<QByteArray>)> completion)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    using State = DownloadTask::Transfer::State;
    if (t.state == State::completed || t.cancelRequested) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    if (t.state == State::suspended) {
        // Never started: resume data it was made from is still good.
        std::optional<QByteArray> data;
        if (produceResumeData && t.resume)
            data = t.resume->encode();
        else if (t.resume && isStagedFile(t.resume->file))
            QFile::remove(t.resume->file);
        t.state = State::completed;
        if (completion)
            completion(data);
        m_core->delegate->didCompleteWithError(task, DownloadTaskError{URLError::make(URLError::cancelled), std::nullopt});
        return;
    }
    t.cancelRequested = true;
    updateCheckpoint(task);
    t.wantsResumeData = produceResumeData;
    t.resumeDataHandler = std::move(completion);
    // Keep every byte that has arrived.
    if (produceResumeData && t.reply && !t.writeError)
        handleReadyRead(task);
    if (t.reply)
        t.reply->abort();
    if (t.state == State::running)
        endWithCancel(task);
}

bool DownloadSessionWorker::hasBytesToCome(const DownloadTaskPointer &task)
{
    DownloadTask::Transfer &t = *task->m_transfer;
    using State = DownloadTask::Transfer::State;
    if (t.state == State::suspended)
        return true;
    // What has arrived counts: the last bytes may be waiting to be read.
    if (t.state == State::running && !t.cancelRequested && t.reply && !t.writeError)
        handleReadyRead(task);
    if (t.state != State::running || t.cancelRequested)
        return false;
    return t.expected < 0 || t.written < t.expected;
}

void DownloadSessionWorker::shutDown()
{
    m_shuttingDown = true;
    const auto running = m_running;
    for (const DownloadTaskPointer &task : running) {
        DownloadTask::Transfer &t = *task->m_transfer;
        t.state = DownloadTask::Transfer::State::completed;
        if (t.reply) {
            t.reply->disconnect(this);
            t.reply->abort();
            delete t.reply;
            t.reply = nullptr;
        }
        delete t.resourceTimer;
        t.resourceTimer = nullptr;
        // A waiting completion may hold its own task: let both go.
        t.resumeDataHandler = nullptr;
        t.deleteFile();
    }
    m_running.clear();
    delete m_manager;
    m_manager = nullptr;
}

// ---- task ---------------------------------------------------------------------

DownloadTask::DownloadTask(std::shared_ptr<DownloadSessionCore> core, quint64 identifier, QUrl url,
                           std::optional<DownloadResumeData> resume)
    : m_core(std::move(core))
    , m_identifier(identifier)
    , m_url(std::move(url))
    , m_transfer(std::make_unique<Transfer>())
{
    m_transfer->resume = std::move(resume);
}

DownloadTask::~DownloadTask() = default;

QString DownloadTask::taskDescription() const
{
    QMutexLocker locker(&m_mutex);
    return m_description;
}

void DownloadTask::setTaskDescription(const QString &description)
{
    QMutexLocker locker(&m_mutex);
    m_description = description;
}

int DownloadTask::statusCode() const
{
    QMutexLocker locker(&m_mutex);
    return m_statusCode;
}

qint64 DownloadTask::expectedContentLength() const
{
    QMutexLocker locker(&m_mutex);
    return m_expectedLength;
}

bool DownloadTask::foundWholeFile() const
{
    QMutexLocker locker(&m_mutex);
    return m_foundWholeFile;
}

std::optional<QByteArray> DownloadTask::currentResumeData() const
{
    QMutexLocker locker(&m_mutex);
    if (!m_checkpoint)
        return std::nullopt;
    return m_checkpoint->encode();
}

void DownloadTask::resume()
{
    const DownloadTaskPointer self = shared_from_this();
    m_core->post([self] { self->m_core->worker->start(self); });
}

void DownloadTask::cancel()
{
    const DownloadTaskPointer self = shared_from_this();
    m_core->post([self] { self->m_core->worker->cancel(self, false, nullptr); });
}

void DownloadTask::cancelByProducingResumeData(std::function<void(std::optional<QByteArray>)> completion)
{
    const DownloadTaskPointer self = shared_from_this();
    m_core->post([self, completion = std::move(completion)]() mutable {
        self->m_core->worker->cancel(self, true, std::move(completion));
    });
}

void DownloadTask::pauseByProducingResumeData(std::function<void(bool, std::optional<QByteArray>)> completion)
{
    const DownloadTaskPointer self = shared_from_this();
    m_core->post([self, completion = std::move(completion)]() mutable {
        DownloadSessionWorker *worker = self->m_core->worker;
        if (!worker->hasBytesToCome(self)) {
            completion(false, std::nullopt);
            return;
        }
        worker->cancel(self, true, [completion = std::move(completion)](std::optional<QByteArray> data) {
            completion(true, std::move(data));
        });
    });
}

// ---- session ------------------------------------------------------------------

DownloadSession::DownloadSession(DownloadSessionDelegate *delegate, Configuration configuration)
    : m_core(std::make_shared<DownloadSessionCore>())
{
    m_core->delegate = delegate;
    m_core->configuration = configuration;
    m_core->thread = new QThread();
    m_core->thread->setObjectName(QString::fromLatin1(kDelegateQueueName));
    m_core->worker = new DownloadSessionWorker(m_core.get());
    m_core->worker->moveToThread(m_core->thread);
    m_core->thread->start();
}

DownloadSession::~DownloadSession()
{
    DownloadSessionWorker *worker = nullptr;
    {
        QMutexLocker locker(&m_core->mutex);
        m_core->alive = false;
        worker = m_core->worker;
    }
    QMetaObject::invokeMethod(worker, [worker] { worker->shutDown(); }, Qt::BlockingQueuedConnection);
    m_core->thread->quit();
    m_core->thread->wait();
    delete worker;
    delete m_core->thread;
    QMutexLocker locker(&m_core->mutex);
    m_core->worker = nullptr;
    m_core->thread = nullptr;
}

DownloadTaskPointer DownloadSession::downloadTask(const QUrl &url)
{
    return DownloadTaskPointer(new DownloadTask(m_core, m_core->nextIdentifier++, url, std::nullopt));
}

DownloadTaskPointer DownloadSession::downloadTask(const QByteArray &resumeData)
{
    const auto data = DownloadResumeData::decode(resumeData);
    return DownloadTaskPointer(new DownloadTask(m_core, m_core->nextIdentifier++, data ? data->url : QUrl(), data));
}

bool DownloadSession::isDelegateThread() const
{
    return QThread::currentThread() == m_core->thread;
}

QString DownloadSession::stagingFolder()
{
    return SystemPaths::temporaryDirectory() + QStringLiteral("/FernolithDownloads");
}

bool DownloadSession::resumeDataIsUsable(const QByteArray &resumeData, const QUrl &url)
{
    const auto data = DownloadResumeData::decode(resumeData);
    return data && data->url == url && isStagedFile(data->file);
}

bool DownloadSession::isStagingFile(const QString &path)
{
    return isStagedFile(path) && QFileInfo(path).isFile();
}

void DownloadSession::discardResumeData(const QByteArray &resumeData)
{
    const auto data = DownloadResumeData::decode(resumeData);
    if (data && isStagedFile(data->file))
        QFile::remove(data->file);
}
