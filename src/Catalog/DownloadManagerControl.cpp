// Pause, resume and cancel, and the two ends of every download.
#include "Catalog/DownloadManager.h"

#include "Catalog/URLError.h"
#include "Platform/Dispatch.h"
#include "Services/DockProgressManager.h"
#include "Services/HistoryStore.h"
#include "Services/NotificationPresenter.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

// Joins the row's title, version and build into the history title, so title "X", version "1.2" and
// build "3A4" give "X 1.2 (3A4)".
QString historyTitle(const DownloadState &row)
{
    return row.title + QLatin1Char(' ') + row.version + QStringLiteral(" (") + row.build + QLatin1Char(')');
}

QString notificationTitle(const DownloadState &row)
{
    return QStringLiteral("Download of %1 %2").arg(row.title, row.version);
}

// Does nothing for an absent folder, for a URL that is not a local file, or for one whose local
// path is empty. Only then is the directory removed along with everything in it.
void deleteFolder(const std::optional<QUrl> &folder)
{
    if (folder && folder->isLocalFile() && !folder->toLocalFile().isEmpty())
        QDir(folder->toLocalFile()).removeRecursively();
}

} // namespace

// ---- pause --------------------------------------------------------------------

void DownloadManager::pause(const QString &id)
{
    const auto found = m_activeDownloads.constFind(id);
    // Pausing applies only to a known row that is downloading and is neither paused already nor in
    // its finishing checks. Any other state returns without changing anything.
    if (found == m_activeDownloads.constEnd() || !found->isDownloading || found->isPaused || found->isFinishing)
        return;
    DownloadTaskPointer task;
    {
        QMutexLocker locker(&m_lock);
        // A transfer whose file is being checked has nothing left to pause.
        const auto meta = m_transfers.constFind(id);
        const bool finishing = meta != m_transfers.constEnd() && meta->isFinishing;
        // A legacy job is never paused here: `task` stays null and the function returns at the
        // next test.
        if (!m_legacyJobs.contains(id) && !finishing)
            task = m_downloadTasks.value(id);
    }
    if (!task)
        return;
    m_retryTokens.remove(id);
    // Only the status text changes at this point. `isPaused` is set later, in
    // `storePauseResumeData`, once the task reports that it really paused.
    updateStateOnMain(id, [](DownloadState &state) {
        // The checks may have begun meanwhile; their texts stay.
        if (!state.isFinishing)
            state.statusMessage = QStringLiteral("Pausing download...");
    });
    QPointer<DownloadManager> weak(this);
    // A transfer whose last bytes arrived before the pause reached it is
    // not stopped: it goes on to its checks.
    task->pauseByProducingResumeData([weak, task, id](bool paused, std::optional<QByteArray> data) {
        // `paused` is false when the transfer finished before the pause reached it. Nothing is
        // stored then, and the row goes on to its checks.
        if (!paused)
            return;
        // If the manager has gone, no map is left to keep the resume data, so it is handed
        // straight to `discardResumeData`.
        if (DownloadManager *self = weak.data())
            self->storePauseResumeData(task, id, data);
        else if (data)
            DownloadSession::discardResumeData(*data);
    });
}

void DownloadManager::storePauseResumeData(const DownloadTaskPointer &task, const QString &id,
                                           const std::optional<QByteArray> &data)
{
    bool current = false;
    std::optional<QByteArray> dropped;
    {
        QMutexLocker locker(&m_lock);
        // A cancel while the pause was under way has dropped the download:
        // its resume data would be kept for nobody.
        current = m_downloadTasks.value(id) == task;
        // There are three cases. The current task with data replaces any older entry and discards
        // the older one. The current task without data clears any older entry, so a resume starts
        // from the beginning. A stale task has its new data discarded.
        if (current && data) {
            if (m_resumeDataMap.contains(id))
                dropped = m_resumeDataMap.take(id);
            m_resumeDataMap.insert(id, *data);
        } else if (current) {
            if (m_resumeDataMap.contains(id))
                dropped = m_resumeDataMap.take(id);
        } else if (data) {
            dropped = data;
        }
    }
    // Discarding happens after the lock is released, as with every other discard in this code.
    if (dropped)
        DownloadSession::discardResumeData(*dropped);
    if (!current)
        return;
    const bool kept = data.has_value();
    updateStateOnMain(id, [kept](DownloadState &state) {
        state.isPaused = true;
        state.statusMessage = kept ? QStringLiteral("Paused") : QStringLiteral("Paused (will restart from the beginning)");
        state.bytesPerSecond = 0;
        state.estimatedTimeRemaining.reset();
    });
    // A paused download gives up its place, so the next queued one is started on the main thread.
    QPointer<DownloadManager> weak(this);
    Dispatch::main([weak] {
        if (live(weak))
            weak->startNextQueued();
    });
}

// ---- resume -------------------------------------------------------------------

void DownloadManager::resume(const QString &id)
{
    const auto found = m_activeDownloads.constFind(id);
    // Only a paused row can be resumed. An unknown id or a row that is still running returns at
    // once.
    if (found == m_activeDownloads.constEnd() || !found->isPaused)
        return;
    m_retryTokens.remove(id);
    std::optional<QByteArray> data;
    {
        QMutexLocker locker(&m_lock);
        // The resume data is taken out of the map, so it is used by at most one resume.
        if (m_resumeDataMap.contains(id))
            data = m_resumeDataMap.take(id);
    }
    const QUrl url = found->url;
    updateState(id, [](DownloadState &state) {
        state.isPaused = false;
        state.statusMessage = QStringLiteral("Resuming download...");
        state.lastUpdate = QDateTime::currentDateTime();
    });
    // Resume data continues a transfer only when it is this download's own:
    // its URL and a partial file in the staging folder.
    if (data && !DownloadSession::resumeDataIsUsable(*data, url)) {
        DownloadSession::discardResumeData(*data);
        data.reset();
    }
    // With usable resume data the new task continues the partial file; without it, the download
    // starts again from `url`.
    DownloadTaskPointer task = data ? urlSession().downloadTask(*data) : urlSession().downloadTask(url);
    task->setTaskDescription(id);
    {
        QMutexLocker locker(&m_lock);
        // The new task is registered under `m_lock`, like every other access to the task maps,
        // before `resume()` starts it.
        registerTask(task, id);
    }
    task->resume();
}

// ---- cancel -------------------------------------------------------------------

void DownloadManager::cancel(const QString &id)
{
    m_retryTokens.remove(id);
    // A cancel clears the id wherever it stands: queued, running, paused or held as a legacy job.
    removeQueued(id);
    DownloadTaskPointer task;
    std::optional<QUrl> folder;
    std::optional<QByteArray> dropped;
    {
        QMutexLocker locker(&m_lock);
        task = m_downloadTasks.take(id);
        if (m_resumeDataMap.contains(id))
            dropped = m_resumeDataMap.take(id);
        m_transfers.remove(id);
        const auto job = m_legacyJobs.constFind(id);
        if (job != m_legacyJobs.constEnd()) {
            // A legacy job that is still assembling keeps its entry and folder. Its id is only
            // added to `m_cancelledLegacyJobs`.
            if (job->isAssembling) {
                m_cancelledLegacyJobs.insert(id);
            } else {
                folder = job->tempDir;
                m_legacyJobs.remove(id);
            }
        }
    }
    // Stopping the task, discarding resume data and deleting the folder all happen outside the
    // lock.
    if (task)
        task->cancel();
    if (dropped)
        DownloadSession::discardResumeData(*dropped);
    deleteFolder(folder);
    QPointer<DownloadManager> weak(this);
    Dispatch::main([weak, id] {
        if (live(weak))
            weak->finishCancel(id);
    });
}

void DownloadManager::finishCancel(const QString &id)
{
    // Runs on the main thread. It removes the row and its dock entry, reports a cancelled URL
    // error, then starts the next queued download.
    removeRecord(id);
    DockProgressManager::shared().removeTask(id);
    if (onDownloadCompleted)
        onDownloadCompleted(id, URLError::make(URLError::cancelled));
    startNextQueued();
}

// ---- fail ---------------------------------------------------------------------

std::optional<QUrl> DownloadManager::clearTransfer(const QString &id, std::optional<QByteArray> *droppedResumeData,
                                                  DownloadTaskPointer *task)
{
    *task = m_downloadTasks.take(id);
    // `failTransfer` calls this with `m_lock` held. It moves the task, resume data and legacy
    // folder out so the caller can act on them after unlocking.
    if (m_resumeDataMap.contains(id))
        *droppedResumeData = m_resumeDataMap.take(id);
    m_transfers.remove(id);
    // A failure also clears any pending cancelled mark for a legacy job with this id.
    m_cancelledLegacyJobs.remove(id);
    if (m_legacyJobs.contains(id))
        return m_legacyJobs.take(id).tempDir;
    return std::nullopt;
}

void DownloadManager::fail(const QString &id, const QString &message, const std::optional<OperationError> &error)
{
    // A null owner skips the ownership test, so this always clears whatever transfer the id has.
    failTransfer(nullptr, id, message, error);
}

bool DownloadManager::failTransfer(const DownloadTaskPointer &owner, const QString &id, const QString &message,
                                   const std::optional<OperationError> &error,
                                   const std::optional<QByteArray> &keptResumeData)
{
    std::optional<QUrl> folder;
    std::optional<QByteArray> dropped;
    DownloadTaskPointer task;
    {
        QMutexLocker locker(&m_lock);
        // With an owner given, returns false without touching anything when the id's task is now
        // another one, such as one started after a cancel.
        if (owner && m_downloadTasks.value(id) != owner)
            return false;
        folder = clearTransfer(id, &dropped, &task);
        // The kept resume data is inserted after the clear, so it stays with the failed row.
        if (keptResumeData)
            m_resumeDataMap.insert(id, *keptResumeData);
    }
    // Older resume data of the same partial file names the bytes kept.
    if (dropped && keptResumeData) {
        const auto older = DownloadResumeData::decode(*dropped);
        const auto kept = DownloadResumeData::decode(*keptResumeData);
        // When both blobs name the same partial file, the older one is not discarded, because
        // discarding it would affect the file the kept data still uses.
        if (older && kept && older->file == kept->file)
            dropped.reset();
    }
    // Normally the transfer has ended already; one that has not would go on
    // filling a partial file nobody reads.
    if (task)
        task->cancel();
    deleteFolder(folder);
    if (dropped)
        DownloadSession::discardResumeData(*dropped);
    // When no error is given, one is built from `kErrorDomain`, `kFailureCode` and the message.
    const OperationError reported = error.value_or(OperationError{QString::fromLatin1(kErrorDomain), kFailureCode, message});
    QPointer<DownloadManager> weak(this);
    Dispatch::main([weak, id, message, reported] {
        if (live(weak))
            weak->markFailed(id, message, reported);
    });
    return true;
}

void DownloadManager::markFailed(const QString &id, const QString &message, const OperationError &error)
{
    m_retryTokens.remove(id);
    // `exists` is read before `updateState`, so the history entry and notification are written
    // only for a row that was already there.
    const bool exists = m_activeDownloads.contains(id);
    updateState(id, [&](DownloadState &state) {
        state.isDownloading = false;
        state.isPaused = false;
        state.isFailed = true;
        state.isFinishing = false;
        state.bytesPerSecond = 0;
        state.estimatedTimeRemaining.reset();
        state.statusMessage = QStringLiteral("Failed: ") + message;
    });
    DockProgressManager::shared().removeTask(id);
    // The failure message serves as both the history detail and the notification body.
    if (exists)
        recordEnd(m_activeDownloads.value(id), message, false, message);
    if (onDownloadCompleted)
        onDownloadCompleted(id, error);
    startNextQueued();
}

void DownloadManager::recordEnd(const DownloadState &row, const QString &detail, bool success, const QString &body)
{
    // The history entry takes its start time from the row; no further value is supplied.
    HistoryStore::shared().record(HistoryEntry::Kind::download, historyTitle(row), detail, success, row.startTime,
                                  std::nullopt);
    NotificationPresenter::postCompletion(notificationTitle(row), success, body);
}

// ---- complete -----------------------------------------------------------------

void DownloadManager::complete(const QString &id, const QUrl &savedFile)
{
    completeTransfer(nullptr, id, savedFile);
}

bool DownloadManager::completeTransfer(const DownloadTaskPointer &owner, const QString &id, const QUrl &savedFile)
{
    std::optional<QByteArray> dropped;
    DownloadTaskPointer task;
    {
        QMutexLocker locker(&m_lock);
        // Uses the same ownership test as `failTransfer`: a stale owner returns false and changes
        // nothing.
        if (owner && m_downloadTasks.value(id) != owner)
            return false;
        task = m_downloadTasks.take(id);
        if (m_resumeDataMap.contains(id))
            dropped = m_resumeDataMap.take(id);
        m_transfers.remove(id);
    }
    if (task)
        task->cancel();
    if (dropped)
        DownloadSession::discardResumeData(*dropped);
    QPointer<DownloadManager> weak(this);
    Dispatch::main([weak, id, savedFile] {
        if (live(weak))
            weak->markCompleted(id, savedFile);
    });
    return true;
}

void DownloadManager::markCompleted(const QString &id, const QUrl &savedFile)
{
    const bool exists = m_activeDownloads.contains(id);
    updateState(id, [](DownloadState &state) {
        state.isDownloading = false;
        state.isPaused = false;
        state.isFailed = false;
        state.isFinishing = false;
        state.progress = 100;
        state.bytesPerSecond = 0;
        state.estimatedTimeRemaining.reset();
        state.statusMessage = QStringLiteral("Download completed");
    });
    DockProgressManager::shared().removeTask(id);
    if (exists) {
        const QString path = savedFile.toLocalFile();
        // Takes the name of the file's parent folder: "/data/Installers/A.pkg" gives absolute path
        // "/data/Installers", then "Installers", so the body reads "Saved to Installers.".
        const QString folderName = QFileInfo(QFileInfo(path).absolutePath()).fileName();
        recordEnd(m_activeDownloads.value(id), QStringLiteral("Saved to ") + path, true,
                  QStringLiteral("Saved to ") + folderName + QLatin1Char('.'));
    }
    if (onDownloadCompleted)
        onDownloadCompleted(id, savedFile);
    startNextQueued();
    QPointer<DownloadManager> weak(this);
    // The completed row stays visible for `kCompletedRowMilliseconds` and is then removed, if the
    // manager still exists.
    Dispatch::mainAfter(kCompletedRowMilliseconds, [weak, id] {
        if (live(weak))
            weak->removeCompletedRow(id);
    });
}

void DownloadManager::removeCompletedRow(const QString &id)
{
    const auto found = m_activeDownloads.constFind(id);
    // Removes the row only if it is still complete: progress at 100 or more, not downloading and
    // not failed. A row that was restarted or failed in the meantime is left alone.
    if (found != m_activeDownloads.constEnd() && found->progress >= 100 && !found->isDownloading && !found->isFailed)
        removeRecord(id);
}
