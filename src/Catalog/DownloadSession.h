#pragma once

#include "Services/OperationError.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <QNetworkReply>

class DownloadSession;
class DownloadSessionWorker;
struct DownloadSessionCore;

// What a stopped transfer needs to continue: our own record, kept as a small
// binary property list. There is some only when the server accepts byte
// ranges, named a validator and at least one byte arrived.
struct DownloadResumeData {
    QUrl url;
    QString etag;
    QString lastModified;
    qint64 bytes = 0;
    QString file; // the partial file, inside the staging folder

    QByteArray encode() const;
    static std::optional<DownloadResumeData> decode(const QByteArray &data);
};

// How a transfer that did not finish ended, with resume data when the
// transfer could continue.
struct DownloadTaskError {
    OperationError error;
    std::optional<QByteArray> resumeData;
};

// One transfer of a session. Made suspended; resume() starts it. Every
// operation may be called from any thread.
class DownloadTask : public std::enable_shared_from_this<DownloadTask>
{
public:
    ~DownloadTask();

    quint64 taskIdentifier() const { return m_identifier; }
    QUrl originalURL() const { return m_url; }
    QString taskDescription() const;
    void setTaskDescription(const QString &description);

    // The reply's HTTP status once its headers have arrived, else 0.
    int statusCode() const;
    // Content-Length of the reply, -1 when unknown.
    qint64 expectedContentLength() const;
    // True when a continued transfer was answered 416 with the very length
    // its partial file already held: the file is whole, and the transfer
    // ends as finished although its status is that 416.
    bool foundWholeFile() const;

    void resume();
    // Stops the transfer and drops what it received. The delegate then hears
    // of the cancellation (-999).
    void cancel();
    // Stops the transfer keeping what it received where it can continue.
    // The completion runs on the session's thread, with the resume data or
    // nothing, before the delegate hears of the cancellation (-999).
    void cancelByProducingResumeData(std::function<void(std::optional<QByteArray>)> completion);
    // A pause: as cancelByProducingResumeData while bytes are still to come.
    // A transfer that has ended, or whose file already holds its whole
    // length, is left to finish, and the completion hears `paused` false.
    void pauseByProducingResumeData(std::function<void(bool paused, std::optional<QByteArray>)> completion);
    // Resume data for the bytes written so far, while the transfer runs and
    // could continue from them; the transfer goes on. Nothing otherwise.
    std::optional<QByteArray> currentResumeData() const;

private:
    friend class DownloadSession;
    friend class DownloadSessionWorker;
    DownloadTask(std::shared_ptr<DownloadSessionCore> core, quint64 identifier, QUrl url,
                 std::optional<DownloadResumeData> resume);

    std::shared_ptr<DownloadSessionCore> m_core;
    const quint64 m_identifier;
    const QUrl m_url;
    mutable QMutex m_mutex;
    QString m_description;
    int m_statusCode = 0;
    qint64 m_expectedLength = -1;
    bool m_foundWholeFile = false;
    std::optional<DownloadResumeData> m_checkpoint; // what currentResumeData() encodes

    // Touched only on the session's thread.
    struct Transfer;
    std::unique_ptr<Transfer> m_transfer;
};

using DownloadTaskPointer = std::shared_ptr<DownloadTask>;

// Receives a session's callbacks, one at a time, on the session's thread,
// in this order for each task: a resume, writes, the finished file (only
// for a transfer that reached its end, whatever its HTTP status), the end.
class DownloadSessionDelegate
{
public:
    virtual ~DownloadSessionDelegate() = default;
    virtual void didResumeAtOffset(const DownloadTaskPointer &task, qint64 fileOffset, qint64 expectedTotalBytes) = 0;
    virtual void didWriteData(const DownloadTaskPointer &task, qint64 bytesWritten, qint64 totalBytesWritten,
                              qint64 totalBytesExpectedToWrite) = 0;
    // The file is deleted when this returns unless it was moved away.
    virtual void didFinishDownloadingToURL(const DownloadTaskPointer &task, const QUrl &location) = 0;
    virtual void didCompleteWithError(const DownloadTaskPointer &task, const std::optional<DownloadTaskError> &error) = 0;
};

// The URL session of the downloads: Qt Network on a thread of its own with
// its own event loop, which is also the delegate's queue. The main thread
// never drives it, so it keeps working while the main thread waits.
class DownloadSession
{
public:
    static constexpr const char *kDelegateQueueName = "com.orvanta.fernolith.downloads";
    // The most a transfer's reply holds that the writer has not yet taken.
    static constexpr qint64 kReadBufferBytes = 16 * 1024 * 1024;

    struct Configuration {
        // Without a byte for this long, a transfer ends with -1001.
        int requestTimeoutMs = 120 * 1000;
        // A transfer longer than this ends with -1001 (7 days).
        qint64 resourceTimeoutMs = qint64(604800) * 1000;
    };

    DownloadSession(DownloadSessionDelegate *delegate, Configuration configuration);
    explicit DownloadSession(DownloadSessionDelegate *delegate) : DownloadSession(delegate, Configuration()) {}
    // Stops every transfer and the thread; no callback runs afterwards.
    ~DownloadSession();
    DownloadSession(const DownloadSession &) = delete;
    DownloadSession &operator=(const DownloadSession &) = delete;

    DownloadTaskPointer downloadTask(const QUrl &url);
    // A task that continues from resume data; resume data that cannot be
    // used (unreadable, or its partial file gone) starts at byte 0.
    DownloadTaskPointer downloadTask(const QByteArray &resumeData);

    bool isDelegateThread() const;

    // Where partial and staged files live: "FernolithDownloads" in the
    // temporary directory.
    static QString stagingFolder();
    // True when the data is ours, names this URL, and its partial file lies
    // directly inside the staging folder.
    static bool resumeDataIsUsable(const QByteArray &resumeData, const QUrl &url);
    // True for a file (not a link) directly inside the staging folder.
    static bool isStagingFile(const QString &path);
    // Deletes the partial file of resume data that is dropped; a file outside
    // the staging folder is never touched.
    static void discardResumeData(const QByteArray &resumeData);

private:
    std::shared_ptr<DownloadSessionCore> m_core;
};
