// What happens while a transfer runs and when it ends: progress on the row
// and the Dock tile, the checks of a finished file, its staging, and the
// automatic retries of a transfer that broke off.
#include "Catalog/DownloadManager.h"

#include "Catalog/URLError.h"
#include "Platform/Dispatch.h"
#include "Services/DockProgressManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {

// Builds the message for two cases: a finished transfer with a non-2xx status, and a continued
// transfer whose error answer is not retried.
QString httpFailureMessage(int status)
{
    return QStringLiteral("Apple's server responded with HTTP %1. Try again later or refresh the catalog.").arg(status);
}

} // namespace

QDateTime DownloadManager::now() const
{
    // When m_clock is set, it replaces the system clock. Speed sampling, row throttling and row
    // timestamps then follow the supplied time instead of UTC now.
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

// ---- texts --------------------------------------------------------------------

QString DownloadManager::timeRemainingFormatter(double seconds)
{
    // Infinite, NaN or negative estimates give an empty string, and statusText then shows no time
    // at all.
    if (!std::isfinite(seconds) || seconds < 0)
        return QString();
    // Truncates to whole minutes. For example, 3725 seconds gives 62 minutes, so hours is 1, rest
    // is 2 and the text is "1h 2m"; 59 seconds gives "0m".
    const qint64 minutes = qint64(seconds / 60);
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes % 60;
    if (hours == 0)
        return QStringLiteral("%1m").arg(rest);
    // Exact hours drop the minutes part, so 7200 seconds gives "2h".
    if (rest == 0)
        return QStringLiteral("%1h").arg(hours);
    return QStringLiteral("%1h %2m").arg(hours).arg(rest);
}

QString DownloadManager::statusText(const ProgressSnapshot &snapshot)
{
    // Produces text like "Downloading: <written> of <total> (<speed>/s) - 1h 2m remaining"; speed
    // and time appear only when known.
    QString text = QStringLiteral("Downloading: ") + formatBytes(snapshot.written) + QStringLiteral(" of ")
                   + formatBytes(snapshot.displayTotal);
    if (snapshot.speed > 0)
        text += QStringLiteral(" (") + formatBytes(qint64(snapshot.speed)) + QStringLiteral("/s)");
    // A zero estimate, or one at or above kMaxShownTimeRemaining, is left out rather than shown.
    if (snapshot.eta && *snapshot.eta > 0 && *snapshot.eta < kMaxShownTimeRemaining) {
        const QString remaining = timeRemainingFormatter(*snapshot.eta);
        if (!remaining.isEmpty())
            text += QStringLiteral(" - ") + remaining + QStringLiteral(" remaining");
    }
    // The part label goes in front of everything else, e.g. "Part 2 of 3 — Downloading: ...".
    if (snapshot.partLabel)
        text = *snapshot.partLabel + QStringLiteral(" — ") + text;
    return text;
}

bool DownloadManager::isTransientNetworkError(const OperationError &error)
{
    // Errors in this list count as a passing network fault, so handleTransferError retries them
    // even when there is no resume data.
    static const int codes[] = {URLError::timedOut,           URLError::networkConnectionLost,
                                URLError::notConnectedToInternet, URLError::cannotConnectToHost,
                                URLError::cannotFindHost,     -1006};
    // Both the domain and the code must match; a listed code from another domain is not transient.
    return error.domain == URLError::kDomain && std::find(std::begin(codes), std::end(codes), error.code) != std::end(codes);
}

std::optional<qint64> DownloadManager::fileSize(const QUrl &file)
{
    // A non-file URL or a missing file gives nullopt, so the caller skips the size check instead
    // of failing.
    const QFileInfo info(file.toLocalFile());
    if (!file.isLocalFile() || !info.exists())
        return std::nullopt;
    return info.size();
}

// ---- session callbacks (delegate thread) ----------------------------------------

void DownloadManager::didResumeAtOffset(const DownloadTaskPointer &task, qint64 fileOffset, qint64)
{
    // Restarting the speed sample at the resume offset keeps bytes already on disk from counting
    // as speed in the first sample after a resume.
    const QString id = task->taskDescription();
    if (!id.isEmpty())
        resetSpeedSample(id, fileOffset);
}

void DownloadManager::didWriteData(const DownloadTaskPointer &task, qint64, qint64 totalBytesWritten,
                                   qint64 totalBytesExpectedToWrite)
{
    // The per-chunk byte count is ignored, because progress works only from running totals.
    handleBytesWritten(task, totalBytesWritten, totalBytesExpectedToWrite);
}

void DownloadManager::didFinishDownloadingToURL(const DownloadTaskPointer &task, const QUrl &location)
{
    handleFinishedTransfer(task, location);
}

void DownloadManager::didCompleteWithError(const DownloadTaskPointer &task, const std::optional<DownloadTaskError> &error)
{
    handleTransferError(task, error);
}

// ---- progress -------------------------------------------------------------------

void DownloadManager::resetSpeedSample(const QString &id, qint64 offset)
{
    // Runs under m_lock because delegate-thread callbacks and the main thread both touch
    // m_transfers. Unknown ids are ignored.
    QMutexLocker locker(&m_lock);
    const auto meta = m_transfers.find(id);
    if (meta == m_transfers.end())
        return;
    meta->sampleBytes = offset;
    meta->sampleTime = now();
}

std::optional<DownloadManager::ProgressSnapshot>
DownloadManager::makeProgressSnapshot(const QString &id, const DownloadTaskPointer &task, qint64 totalWritten,
                                      qint64 totalExpected, const QDateTime &time)
{
    // The caller holds m_lock. Progress is dropped if its task is no longer the current one for
    // this id, or if the transfer's meta is gone.
    const auto current = m_downloadTasks.constFind(id);
    const auto found = m_transfers.find(id);
    if (current == m_downloadTasks.constEnd() || *current != task || found == m_transfers.end())
        return std::nullopt;
    const auto job = m_legacyJobs.constFind(id);
    // When a legacy job exists, the snapshot adds the job's finished parts and caps the percent.
    return nextProgressSnapshot(*found, job == m_legacyJobs.constEnd() ? nullptr : &*job, totalWritten, totalExpected,
                                time);
}

std::optional<DownloadManager::ProgressSnapshot>
DownloadManager::nextProgressSnapshot(TransferMeta &meta, const LegacyAssemblyJob *job, qint64 totalWritten,
                                      qint64 totalExpected, const QDateTime &time)
{
    const bool legacy = job != nullptr;
    // For legacy assembly, bytes of parts already finished are added to the current part's total.
    const qint64 written = (legacy ? job->completedBytes : 0) + totalWritten;
    qint64 expected = meta.catalogSize;
    // The server's length overrides the catalog size only for non-legacy transfers and only when
    // known (at least 1). It is stored in expectedTotal, which handleFinishedTransfer uses for its
    // short-file check.
    if (!legacy && totalExpected >= 1) {
        meta.expectedTotal = totalExpected;
        expected = totalExpected;
    }
    const double elapsed = double(meta.sampleTime.msecsTo(time)) / 1000.0;
    // Speed is resampled at most once per kSpeedSamplePeriod. The first call has no valid sample
    // time, so it only sets the baseline with a rate of 0.
    if (!meta.sampleTime.isValid() || elapsed >= kSpeedSamplePeriod) {
        // If written falls below the last sample, the difference is clamped to 0 instead of giving
        // a negative speed.
        const double rate = meta.sampleTime.isValid() ? double(std::max<qint64>(written - meta.sampleBytes, 0)) / elapsed : 0;
        // Exponential smoothing: if kNewSampleWeight were 0.3, an old 1000 B/s and a new 2000 B/s
        // would give 1300 B/s. A zero average simply takes the new rate.
        meta.smoothedSpeed = meta.smoothedSpeed == 0 ? rate
                                                     : kNewSampleWeight * rate + (1 - kNewSampleWeight) * meta.smoothedSpeed;
        meta.sampleTime = time;
        meta.sampleBytes = written;
        // Any measured progress resets retryCount, so a transfer that recovered gets its full set
        // of retries on the next break.
        if (rate > 0)
            meta.retryCount = 0;
    }
    // The row updates at most once per kRowUpdatePeriod. Speed sampling above still runs on calls
    // that are throttled here.
    if (meta.lastUIUpdate.isValid() && double(meta.lastUIUpdate.msecsTo(time)) / 1000.0 < kRowUpdatePeriod)
        return std::nullopt;
    meta.lastUIUpdate = time;

    ProgressSnapshot snapshot;
    // An unknown total gives 0 percent. Legacy jobs are capped at kLegacyPercentCap instead of
    // 100.
    snapshot.percent = expected >= 1 ? double(written) / double(expected) * 100 : 0;
    snapshot.percent = std::min(snapshot.percent, legacy ? kLegacyPercentCap : 100.0);
    snapshot.written = written;
    // Non-legacy rows show the catalog size as the total whenever it is known, even if the
    // server's length differs.
    snapshot.displayTotal = !legacy && meta.catalogSize > 0 ? meta.catalogSize : expected;
    snapshot.speed = meta.smoothedSpeed;
    // No estimate is given without a speed, or once written reaches expected.
    if (meta.smoothedSpeed > 0 && written < expected)
        snapshot.eta = double(expected - written) / meta.smoothedSpeed;
    if (legacy) {
        const int n = job->totalComponentCount;
        // The part number counts parts not pending; with 3 parts and 2 pending, the label is "Part
        // 1 of 3".
        snapshot.partLabel = QStringLiteral("Part %1 of %2").arg(n - job->pendingComponents.size()).arg(n);
    }
    snapshot.time = time;
    return snapshot;
}

void DownloadManager::handleBytesWritten(const DownloadTaskPointer &task, qint64 totalWritten, qint64 totalExpected)
{
    const QString id = task->taskDescription();
    // The task description carries the download id; tasks without one are not tracked.
    if (id.isEmpty())
        return;
    const QDateTime time = now();
    std::optional<ProgressSnapshot> snapshot;
    {
        QMutexLocker locker(&m_lock);
        // The snapshot is built under the lock because it changes meta. The UI update then runs on
        // the main thread, outside the lock.
        snapshot = makeProgressSnapshot(id, task, totalWritten, totalExpected, time);
    }
    if (!snapshot)
        return;
    QPointer<DownloadManager> weak(this);
    // The QPointer and live check keep the queued block from touching a manager destroyed before
    // it runs.
    Dispatch::main([weak, id, snapshot = *snapshot] {
        if (live(weak))
            weak->applyProgressSnapshot(snapshot, id);
    });
}

void DownloadManager::applyProgressSnapshot(const ProgressSnapshot &snapshot, const QString &id)
{
    const auto found = m_activeDownloads.constFind(id);
    // Late progress must not overwrite the status of a paused or failed row, such as the retry
    // countdown set by scheduleRetry.
    if (found == m_activeDownloads.constEnd() || found->isPaused || found->isFailed)
        return;
    // The row is copied, changed, and written back through storeRecord.
    DownloadState row = *found;
    row.progress = snapshot.percent;
    row.bytesPerSecond = snapshot.speed;
    row.estimatedTimeRemaining = snapshot.eta;
    row.lastUpdate = snapshot.time.toLocalTime();
    row.statusMessage = statusText(snapshot);
    storeRecord(row);
    DockProgressManager::shared().setProgress(id, snapshot.percent);
}

qint64 DownloadManager::expectedLength(const QString &id) const
{
    // The caller holds m_lock. A result of 0 means unknown, which disables the short-file check.
    const auto found = m_transfers.constFind(id);
    return found == m_transfers.constEnd() ? 0 : found->expectedTotal;
}

// ---- a finished transfer ------------------------------------------------------------

void DownloadManager::handleFinishedTransfer(const DownloadTaskPointer &task, const QUrl &location)
{
    const QString id = task->taskDescription();
    // Callbacks from a task that has been replaced for this id are ignored.
    if (id.isEmpty() || !isCurrentTask(task, id))
        return;
    const int status = task->statusCode();
    // Status 0 means there was no HTTP answer and passes. Any non-2xx status fails, unless the
    // task reports foundWholeFile.
    if (status != 0 && (status < 200 || status > 299) && !task->foundWholeFile()) {
        fail(id, httpFailureMessage(status));
        return;
    }
    bool legacy = false;
    qint64 expected = 0;
    {
        QMutexLocker locker(&m_lock);
        legacy = m_legacyJobs.contains(id);
        expected = expectedLength(id);
        // From here on the transfer cannot be paused: its data are all in.
        const auto meta = m_transfers.find(id);
        if (!legacy && meta != m_transfers.end())
            meta->isFinishing = true;
    }
    if (legacy) {
        // Legacy parts go to part assembly instead of being staged here.
        fileLegacyPart(id, location);
        return;
    }
    const auto size = fileSize(location);
    // The check fails only when both the expected length and the file size are known; a longer
    // file passes.
    if (expected > 0 && size && *size < expected) {
        fail(id, QStringLiteral("The download ended early (") + formatBytes(*size) + QStringLiteral(" of ")
                     + formatBytes(expected) + QStringLiteral("). Try again."));
        return;
    }
    const QString folder = DownloadSession::stagingFolder();
    // A fresh UUID name keeps concurrent finishes from colliding in the staging folder.
    const QString staged = folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces)
                           + QStringLiteral(".pkg");
    QFile file(location.toLocalFile());
    // If mkpath fails, rename is never tried and file.error() stays NoError, so the fallback text
    // is used.
    if (!QDir().mkpath(folder) || !file.rename(staged)) {
        const QString description = file.error() != QFileDevice::NoError ? file.errorString()
                                                                         : QStringLiteral("The folder could not be made.");
        fail(id, QStringLiteral("Could not save the installer: ") + description,
             OperationError{QStringLiteral("NSCocoaErrorDomain"), 512, description});
        return;
    }
    {
        QMutexLocker locker(&m_lock);
        const auto meta = m_transfers.find(id);
        // The staged path is recorded only if the task is still the current one for this id.
        if (meta != m_transfers.end() && m_downloadTasks.value(id) == task)
            meta->stagedFile = staged;
    }
    startFinishing(id, task, QUrl::fromLocalFile(staged));
}

void DownloadManager::startFinishing(const QString &id, const DownloadTaskPointer &task, const QUrl &stagedFile)
{
    {
        QMutexLocker locker(&m_lock);
        // The counter goes up before the dispatch, so the destructor's wait already includes this
        // job.
        ++m_finishing;
    }
    // The manager outlives this work: its destructor waits for it.
    Dispatch::global(
        [this, id, task, stagedFile] {
            finishCatalogDownload(id, task, stagedFile);
            QMutexLocker locker(&m_lock);
            // The last finishing job to end wakes whoever is waiting on m_finishingEnded.
            if (--m_finishing == 0)
                m_finishingEnded.wakeAll();
        },
        Dispatch::QoS::UserInitiated);
}

// ---- a transfer that broke off ------------------------------------------------------

void DownloadManager::handleTransferError(const DownloadTaskPointer &task, const std::optional<DownloadTaskError> &error)
{
    const QString id = task->taskDescription();
    // A missing error means the transfer succeeded, so there is nothing to do here.
    if (id.isEmpty() || !error)
        return;
    // Cancelled tasks are neither failed nor retried here.
    if (error->error.domain == URLError::kDomain && error->error.code == URLError::cancelled)
        return;
    if (!isCurrentTask(task, id))
        return;
    const std::optional<QByteArray> &resumeData = error->resumeData;
    bool legacy = false;
    {
        QMutexLocker locker(&m_lock);
        legacy = m_legacyJobs.contains(id);
    }
    // Legacy parts are never retried. A non-legacy transfer without resume data is retried only
    // for the transient errors listed above.
    if (legacy || (!resumeData && !isTransientNetworkError(error->error))) {
        fail(id, error->error.description, error->error);
        return;
    }
    // An error answer to a continued transfer brought none of the file: the
    // bytes on disk stay for the next start. Only a busy server is retried.
    const int status = task->statusCode();
    const bool errorAnswer = resumeData && status != 0 && (status < 200 || status > 299);
    // For example, a 404 with resume data fails at once and keeps that resume data, while a 429 or
    // 503 falls through to the retry below.
    if (errorAnswer && status != 429 && (status < 500 || status > 599)) {
        failTransfer(task, id, httpFailureMessage(status), std::nullopt, resumeData);
        return;
    }
    int attempt = 0;
    std::optional<QByteArray> dropped;
    {
        QMutexLocker locker(&m_lock);
        const auto meta = m_transfers.find(id);
        // The attempt stays 0 when the limit is reached or the meta is gone.
        if (meta != m_transfers.end() && meta->retryCount < kRetryLimit) {
            attempt = ++meta->retryCount;
            // The newest resume data replaces any stored entry; the old entry is discarded below
            // unless it equals the new one.
            if (m_resumeDataMap.contains(id))
                dropped = m_resumeDataMap.take(id);
            if (resumeData)
                m_resumeDataMap.insert(id, *resumeData);
        }
    }
    if (dropped && dropped != resumeData)
        DownloadSession::discardResumeData(*dropped);
    if (attempt == 0) {
        // Out of attempts: the bytes on disk stay for the next start, which
        // goes on from them; only Remove and Cancel delete them.
        if (!failTransfer(task, id, error->error.description, error->error, resumeData) && resumeData)
            DownloadSession::discardResumeData(*resumeData);
        return;
    }
    // The delay doubles with each attempt: 1 gives 2s, 2 gives 4s, 3 gives 8s, 4 gives 16s, each
    // capped at kMaxRetryDelaySeconds. From attempt 5 on, the delay is always the cap.
    const int delay = attempt >= 5 ? kMaxRetryDelaySeconds : std::min(1 << attempt, kMaxRetryDelaySeconds);
    QPointer<DownloadManager> weak(this);
    // Row state and retry tokens are changed only on the main thread.
    Dispatch::main([weak, id, attempt, delay] {
        if (live(weak))
            weak->scheduleRetry(id, attempt, delay);
    });
}

void DownloadManager::scheduleRetry(const QString &id, int attempt, int delaySeconds)
{
    // If the row was removed in the meantime, no retry is scheduled.
    if (!m_activeDownloads.contains(id))
        return;
    updateState(id, [&](DownloadState &state) {
        // Marking the row paused makes applyProgressSnapshot ignore late progress, so the
        // countdown text stays visible.
        state.isPaused = true;
        state.bytesPerSecond = 0;
        state.estimatedTimeRemaining.reset();
        state.statusMessage = QStringLiteral("Connection lost — retrying in %1s (attempt %2 of %3)...")
                                  .arg(delaySeconds)
                                  .arg(attempt)
                                  .arg(kRetryLimit);
    });
    // Each schedule gets a new token, and fireRetry acts only on the latest one. An older timer
    // for the same id therefore does nothing.
    const QUuid token = QUuid::createUuid();
    m_retryTokens.insert(id, token);
    QPointer<DownloadManager> weak(this);
    auto fire = [weak, id, token] {
        if (live(weak))
            weak->fireRetry(id, token);
    };
    // When m_retryTimer is set, it replaces the main-queue delay.
    if (m_retryTimer)
        m_retryTimer(delaySeconds, std::move(fire));
    else
        Dispatch::mainAfter(delaySeconds * 1000, std::move(fire));
}

void DownloadManager::fireRetry(const QString &id, const QUuid &token)
{
    const auto found = m_retryTokens.constFind(id);
    // A missing or replaced token means this timer is stale.
    if (found == m_retryTokens.constEnd() || *found != token)
        return;
    // The token is removed before resume, so the same timer cannot trigger a second resume.
    m_retryTokens.remove(id);
    resume(id);
}
