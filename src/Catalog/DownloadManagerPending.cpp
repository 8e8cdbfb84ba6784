// The downloads that are running or paused, and the failed ones that kept
// their bytes, kept in "PendingDownloads.plist" while the application runs
// and after it ends, until the next launch.
#include "Catalog/DownloadManager.h"

#include "Platform/Dispatch.h"
#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Platform/TemporaryFolderClaim.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct PersistedDownload {
    QString id;
    QUrl url;
    QString title;
    QString version;
    QString build;
    qint64 totalSize = 0;
    double progress = 0;
    std::optional<QUrl> customPath;
    QByteArray resumeData;
    std::optional<QUrl> integrityDataURL;
    std::optional<QString> digestSHA1;
    // A download whose transfer had ended and whose file was being checked:
    // that whole file, in the staging folder. Its resume data is empty.
    std::optional<QString> stagedFile;
    // A download that failed and kept its partial file for the next start:
    // the message it failed with. Files of earlier versions have no such
    // key, and those versions read the entry as a paused download.
    std::optional<QString> failureMessage;

    QVariantMap encode() const
    {
        QVariantMap map;
        map.insert(QStringLiteral("id"), id);
        map.insert(QStringLiteral("url"), url.toString(QUrl::FullyEncoded));
        map.insert(QStringLiteral("title"), title);
        map.insert(QStringLiteral("version"), version);
        map.insert(QStringLiteral("build"), build);
        map.insert(QStringLiteral("totalSize"), totalSize);
        map.insert(QStringLiteral("progress"), progress);
        if (customPath)
            map.insert(QStringLiteral("customPath"), customPath->toString(QUrl::FullyEncoded));
        map.insert(QStringLiteral("resumeData"), resumeData);
        if (integrityDataURL)
            map.insert(QStringLiteral("integrityDataURL"), integrityDataURL->toString(QUrl::FullyEncoded));
        if (digestSHA1)
            map.insert(QStringLiteral("digestSHA1"), *digestSHA1);
        if (stagedFile)
            map.insert(QStringLiteral("stagedFile"), *stagedFile);
        if (failureMessage)
            map.insert(QStringLiteral("failureMessage"), *failureMessage);
        return map;
    }
};

bool readString(const QVariantMap &map, const QString &key, QString &out)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::QString)
        return false;
    out = value.toString();
    return true;
}

bool readURL(const QVariantMap &map, const QString &key, QUrl &out)
{
    QString text;
    if (!readString(map, key, text))
        return false;
    out = QUrl(text, QUrl::StrictMode);
    return out.isValid() && !out.isRelative();
}

// An absent key is fine; a key with a value that is no URL is not.
bool readOptionalURL(const QVariantMap &map, const QString &key, std::optional<QUrl> &out)
{
    if (!map.contains(key))
        return true;
    QUrl url;
    if (!readURL(map, key, url))
        return false;
    out = url;
    return true;
}

std::optional<PersistedDownload> decodeEntry(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = value.toMap();
    PersistedDownload entry;
    if (!readString(map, QStringLiteral("id"), entry.id) || !readURL(map, QStringLiteral("url"), entry.url)
        || !readString(map, QStringLiteral("title"), entry.title)
        || !readString(map, QStringLiteral("version"), entry.version)
        || !readString(map, QStringLiteral("build"), entry.build))
        return std::nullopt;
    const QVariant size = map.value(QStringLiteral("totalSize"));
    if (size.typeId() != QMetaType::LongLong)
        return std::nullopt;
    entry.totalSize = size.toLongLong();
    const QVariant progress = map.value(QStringLiteral("progress"));
    if (progress.typeId() != QMetaType::Double && progress.typeId() != QMetaType::LongLong)
        return std::nullopt;
    entry.progress = progress.toDouble();
    const QVariant data = map.value(QStringLiteral("resumeData"));
    if (data.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    entry.resumeData = data.toByteArray();
    if (!readOptionalURL(map, QStringLiteral("customPath"), entry.customPath)
        || !readOptionalURL(map, QStringLiteral("integrityDataURL"), entry.integrityDataURL))
        return std::nullopt;
    for (const auto &[key, field] : {std::pair{QStringLiteral("digestSHA1"), &entry.digestSHA1},
                                     std::pair{QStringLiteral("stagedFile"), &entry.stagedFile},
                                     std::pair{QStringLiteral("failureMessage"), &entry.failureMessage}}) {
        if (!map.contains(key))
            continue;
        QString text;
        if (!readString(map, key, text))
            return std::nullopt;
        *field = text;
    }
    return entry;
}

// All or nothing: one bad entry and the whole file restores nothing.
std::optional<QList<PersistedDownload>> decodeFile(const QByteArray &bytes)
{
    const auto value = Plist::parse(bytes);
    if (!value || value->typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QList<PersistedDownload> out;
    for (const QVariant &item : value->toList()) {
        auto entry = decodeEntry(item);
        if (!entry)
            return std::nullopt;
        out.append(*entry);
    }
    return out;
}

// Collects entries from the session's thread while the main thread waits.
class PersistedDownloadCollector
{
public:
    void append(PersistedDownload entry)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_entries.append(std::move(entry));
    }
    QList<PersistedDownload> entries()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return m_entries;
    }

private:
    std::mutex m_lock;
    QList<PersistedDownload> m_entries;
};

// A dispatch group: the saver waits until every cancellation has answered.
class WaitGroup
{
public:
    void enter()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        ++m_count;
    }
    void leave()
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        --m_count;
        m_cv.notify_all();
    }
    void wait(int milliseconds)
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        m_cv.wait_for(locker, std::chrono::milliseconds(milliseconds), [this] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

PersistedDownload entryFor(const DownloadState &row, const QByteArray &data,
                           const std::optional<DownloadManager::TransferMeta> &meta)
{
    PersistedDownload entry;
    entry.id = row.id;
    entry.url = row.url;
    entry.title = row.title;
    entry.version = row.version;
    entry.build = row.build;
    entry.totalSize = row.totalSize;
    entry.progress = row.progress;
    entry.customPath = row.customDownloadPath;
    entry.resumeData = data;
    if (meta) {
        entry.integrityDataURL = meta->integrityDataURL;
        entry.digestSHA1 = meta->digestSHA1;
    }
    return entry;
}

// The resume data of a failed download when it still names bytes on disk
// that continue the download's own URL.
bool keepsBytes(const QByteArray &data, const QUrl &url)
{
    const auto resume = DownloadResumeData::decode(data);
    return resume && DownloadSession::resumeDataIsUsable(data, url) && DownloadSession::isStagingFile(resume->file);
}

// A failed download that kept its partial file, or nothing when it kept none.
std::optional<PersistedDownload> failedEntry(const DownloadState &row, const std::optional<QByteArray> &stored)
{
    if (!stored || !keepsBytes(*stored, row.url))
        return std::nullopt;
    PersistedDownload entry = entryFor(row, *stored, std::nullopt);
    const QString prefix = QStringLiteral("Failed: ");
    entry.failureMessage = row.statusMessage.startsWith(prefix) ? row.statusMessage.mid(prefix.size()) : row.statusMessage;
    return entry;
}

PersistedDownload finishingEntry(const DownloadState &row, const DownloadManager::TransferMeta &meta)
{
    PersistedDownload entry = entryFor(row, QByteArray(), meta);
    entry.stagedFile = meta.stagedFile;
    return entry;
}

// What a crash left in the temporary folder: files of the staging folder
// that no restored download goes on with, and the working folders of older
// installers, which never outlive their run.
void removeLeftovers(const QString &temporaryFolder, const QSet<QString> &names)
{
    const QString stagingFolder = DownloadSession::stagingFolder();
    // A link in the folder's place goes as a link: what it points to is the
    // user's, not ours.
    if (QFileInfo(stagingFolder).isSymLink()) {
        TemporaryFolderClaim::removeLeftover(stagingFolder);
    } else {
        const QDir staging(stagingFolder);
        for (const QFileInfo &info : staging.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            if (!names.contains(info.fileName()))
                QFile::remove(info.filePath());
    }
    const QDir temporary(temporaryFolder);
    for (const QFileInfo &info : temporary.entryInfoList({QStringLiteral("FernolithLegacyInstall-*")},
                                                         QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::System))
        TemporaryFolderClaim::removeLeftover(info.filePath());
}

QVariantList encodeEntries(const QList<PersistedDownload> &entries)
{
    QVariantList list;
    for (const PersistedDownload &entry : entries)
        list.append(entry.encode());
    return list;
}

// Writes the entries atomically, or deletes the file when there are none.
bool writePendingFile(const QString &file, const QList<PersistedDownload> &entries)
{
    if (entries.isEmpty()) {
        QFile::remove(file);
        return true;
    }
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder)) {
        Utilities::logError(QStringLiteral("Could not save in-progress downloads: ")
                            + QStringLiteral("The folder “%1” could not be created.").arg(folder));
        return false;
    }
    if (!Plist::writeFile(file, encodeEntries(entries), Plist::Format::Binary)) {
        Utilities::logError(QStringLiteral("Could not save in-progress downloads: ")
                            + QStringLiteral("The file “%1” could not be saved.").arg(QFileInfo(file).fileName()));
        return false;
    }
    return true;
}

} // namespace

std::optional<QUrl> DownloadManager::pendingDownloadsFileURL()
{
    const QString support = SystemPaths::applicationSupport();
    if (support.isEmpty())
        return std::nullopt;
    return QUrl::fromLocalFile(support + QStringLiteral("/Fernolith/PendingDownloads.plist"));
}

void DownloadManager::savePendingDownloads()
{
    // The transfers stopped below change the rows; the file written here is
    // the last one.
    m_pendingSavesStopped = true;
    const auto fileURL = pendingDownloadsFileURL();
    if (!fileURL)
        return;
    const QString file = fileURL->toLocalFile();
    auto collector = std::make_shared<PersistedDownloadCollector>();
    auto group = std::make_shared<WaitGroup>();
    // A running transfer whose resume data misses the wait keeps what was
    // last known of it: its checkpoint, or else its entry in the file.
    QList<DownloadState> running;
    QHash<QString, PersistedDownload> checkpoints;
    // In the order they were added, so the next launch lists them the same way.
    for (const DownloadState &row : orderedDownloads()) {
        if (row.isLegacy || (!row.isDownloading && !row.isFailed))
            continue;
        const PendingCandidate candidate = pendingCandidate(row.id);
        const DownloadTaskPointer &task = candidate.task;
        const std::optional<QByteArray> &stored = candidate.stored;
        const std::optional<TransferMeta> &meta = candidate.meta;
        if (row.isFailed) {
            if (auto entry = failedEntry(row, stored))
                collector->append(std::move(*entry));
        } else if (meta && meta->stagedFile) {
            collector->append(finishingEntry(row, *meta));
        } else if (!row.isPaused) {
            running.append(row);
            if (!task)
                continue;
            if (const auto checkpoint = task->currentResumeData())
                checkpoints.insert(row.id, entryFor(row, *checkpoint, meta));
            group->enter();
            task->cancelByProducingResumeData([collector, group, row, meta](std::optional<QByteArray> data) {
                if (data)
                    collector->append(entryFor(row, *data, meta));
                group->leave();
            });
        } else if (stored) {
            collector->append(entryFor(row, *stored, meta));
        }
    }
    group->wait(kQuitWaitMilliseconds);
    QList<PersistedDownload> entries = collector->entries();
    const QList<PersistedDownload> listed = decodeFile(m_pendingWritten).value_or(QList<PersistedDownload>());
    for (const DownloadState &row : running) {
        const auto has = [&row](const PersistedDownload &entry) { return entry.id == row.id; };
        if (std::any_of(entries.cbegin(), entries.cend(), has))
            continue;
        // Its transfer may have ended meanwhile and reached the checks.
        const std::optional<TransferMeta> meta = pendingCandidate(row.id).meta;
        const auto old = std::find_if(listed.cbegin(), listed.cend(), has);
        if (meta && meta->stagedFile)
            entries.append(finishingEntry(row, *meta));
        else if (checkpoints.contains(row.id))
            entries.append(checkpoints.value(row.id));
        else if (old != listed.cend())
            entries.append(*old);
    }
    // Resume data arrives in any order; the file keeps the order of adding.
    std::stable_sort(entries.begin(), entries.end(), [this](const PersistedDownload &a, const PersistedDownload &b) {
        return m_downloadOrder.indexOf(a.id) < m_downloadOrder.indexOf(b.id);
    });
    writePendingFile(file, entries);
}

// A download's transfer, stored resume record and bookkeeping, read together.
DownloadManager::PendingCandidate DownloadManager::pendingCandidate(const QString &id) const
{
    QMutexLocker locker(&m_lock);
    PendingCandidate c;
    c.task = m_downloadTasks.value(id);
    if (m_resumeDataMap.contains(id))
        c.stored = m_resumeDataMap.value(id);
    if (m_transfers.contains(id))
        c.meta = m_transfers.value(id);
    return c;
}

void DownloadManager::schedulePendingSave()
{
    if (m_pendingSaveScheduled || m_pendingSavesStopped)
        return;
    m_pendingSaveScheduled = true;
    QPointer<DownloadManager> weak(this);
    Dispatch::main([weak] {
        if (!live(weak))
            return;
        weak->m_pendingSaveScheduled = false;
        weak->savePendingDownloadsNow();
    });
}

// The same candidates as at quit, without stopping anything: a running
// transfer is saved with resume data for the bytes it has written so far.
void DownloadManager::savePendingDownloadsNow()
{
    if (m_pendingSavesStopped)
        return;
    const auto fileURL = pendingDownloadsFileURL();
    if (!fileURL)
        return;
    QList<PersistedDownload> entries;
    // What makes a write urgent: another id, or another stored resume record.
    QStringList shape;
    for (const DownloadState &row : orderedDownloads()) {
        if (row.isLegacy || (!row.isDownloading && !row.isFailed))
            continue;
        const PendingCandidate candidate = pendingCandidate(row.id);
        const DownloadTaskPointer &task = candidate.task;
        const std::optional<QByteArray> &stored = candidate.stored;
        const std::optional<TransferMeta> &meta = candidate.meta;
        if (row.isFailed) {
            auto entry = failedEntry(row, stored);
            if (!entry)
                continue;
            entries.append(*entry);
            shape.append(QStringLiteral("failed ") + row.id + QLatin1Char(' ') + QString::fromLatin1(stored->toBase64()));
        } else if (meta && meta->stagedFile) {
            entries.append(finishingEntry(row, *meta));
            shape.append(QStringLiteral("finishing ") + row.id);
        } else if (!row.isPaused) {
            const auto data = task ? task->currentResumeData() : std::nullopt;
            if (!data)
                continue;
            entries.append(entryFor(row, *data, meta));
            shape.append(QStringLiteral("running ") + row.id);
        } else if (stored) {
            entries.append(entryFor(row, *stored, meta));
            shape.append(QStringLiteral("paused ") + row.id + QLatin1Char(' ') + QString::fromLatin1(stored->toBase64()));
        }
    }
    const QByteArray content =
        entries.isEmpty() ? QByteArray() : Plist::serialize(encodeEntries(entries), Plist::Format::Binary);
    if (content == m_pendingWritten)
        return;
    // Only the progress of running transfers changed: not more often than
    // every few seconds.
    const QDateTime time = QDateTime::currentDateTimeUtc();
    if (shape == m_pendingWrittenShape && m_pendingWrittenAt.isValid()) {
        const qint64 wait = kPendingProgressSaveMilliseconds - m_pendingWrittenAt.msecsTo(time);
        if (wait > 0) {
            if (!m_pendingSaveDeferred) {
                m_pendingSaveDeferred = true;
                QPointer<DownloadManager> weak(this);
                Dispatch::mainAfter(int(wait), [weak] {
                    if (!live(weak))
                        return;
                    weak->m_pendingSaveDeferred = false;
                    weak->savePendingDownloadsNow();
                });
            }
            return;
        }
    }
    if (!writePendingFile(fileURL->toLocalFile(), entries))
        return;
    m_pendingWritten = content;
    m_pendingWrittenShape = shape;
    m_pendingWrittenAt = time;
}

void DownloadManager::restorePendingDownloads()
{
    const auto entries = [this]() -> std::optional<QList<PersistedDownload>> {
        const auto fileURL = pendingDownloadsFileURL();
        if (!fileURL)
            return std::nullopt;
        const QString path = fileURL->toLocalFile();
        Plist::removeStaleSaveFiles(path);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = file.readAll();
        file.close();
        auto decoded = decodeFile(bytes);
        if (!decoded) {
            QFile::remove(path);
            return std::nullopt;
        }
        // The file stays until the downloads it lists change: a crash before
        // then finds it again. Entries left out below go at the first save.
        m_pendingWritten = bytes;
        schedulePendingSave();
        return decoded;
    }();
    // The staging folder's file that each restored download goes on with.
    QHash<QString, QString> namedFiles;
    // Downloads whose transfer had ended: their checks start again.
    QHash<QString, std::pair<DownloadTaskPointer, QUrl>> finishing;
    bool changed = false;
    for (const PersistedDownload &entry : entries.value_or(QList<PersistedDownload>())) {
        if (!isAppleHost(entry.url))
            continue;
        // Without its file (saved or deleted since) there is nothing to check.
        if (entry.stagedFile && !DownloadSession::isStagingFile(*entry.stagedFile))
            continue;
        // A failure is kept only for the bytes it left to continue from.
        const bool failed = entry.failureMessage && !entry.stagedFile;
        if (failed && !keepsBytes(entry.resumeData, entry.url))
            continue;
        const QDateTime now = QDateTime::currentDateTime();
        DownloadState state;
        state.id = entry.id;
        state.progress = entry.progress;
        state.isDownloading = true;
        state.isPaused = true;
        state.statusMessage = QStringLiteral("Paused — press play to continue where it left off");
        state.url = entry.url;
        state.title = entry.title;
        state.version = entry.version;
        state.build = entry.build;
        state.startTime = now;
        state.lastUpdate = now;
        state.customDownloadPath = entry.customPath;
        state.totalSize = entry.totalSize;
        if (entry.stagedFile) {
            state.progress = 100;
            state.isPaused = false;
            state.isFinishing = true;
            state.statusMessage = QStringLiteral("Verifying Apple's signature...");
        } else if (failed) {
            // As it was left: failed, and a new start continues from the
            // partial file.
            state.isDownloading = false;
            state.isPaused = false;
            state.isFailed = true;
            state.statusMessage = QStringLiteral("Failed: ") + *entry.failureMessage;
        }
        if (!m_activeDownloads.contains(entry.id))
            m_downloadOrder.append(entry.id);
        m_activeDownloads.insert(entry.id, state);
        changed = true;

        TransferMeta meta;
        meta.title = entry.title;
        meta.version = entry.version;
        meta.build = entry.build;
        meta.customPath = entry.customPath;
        meta.catalogSize = entry.totalSize;
        meta.sampleTime = this->now();
        meta.lastUIUpdate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        meta.integrityDataURL = entry.integrityDataURL;
        meta.digestSHA1 = entry.digestSHA1;
        namedFiles.remove(entry.id);
        finishing.remove(entry.id);
        if (failed) {
            // A failed download has no transfer, only the resume data its
            // next start takes up.
            namedFiles.insert(entry.id, QFileInfo(DownloadResumeData::decode(entry.resumeData)->file).fileName());
            QMutexLocker locker(&m_lock);
            m_downloadTasks.remove(entry.id);
            m_transfers.remove(entry.id);
            m_resumeDataMap.insert(entry.id, entry.resumeData);
            continue;
        }
        if (entry.stagedFile) {
            meta.isFinishing = true;
            meta.stagedFile = entry.stagedFile;
            // The checks belong to a transfer, which never starts: a cancel
            // ends it as it ends any other.
            const DownloadTaskPointer task = urlSession().downloadTask(entry.url);
            task->setTaskDescription(entry.id);
            namedFiles.insert(entry.id, QFileInfo(*entry.stagedFile).fileName());
            finishing.insert(entry.id, {task, QUrl::fromLocalFile(*entry.stagedFile)});
            QMutexLocker locker(&m_lock);
            m_resumeDataMap.remove(entry.id);
            m_transfers.insert(entry.id, meta);
            registerTask(task, entry.id);
            continue;
        }
        // The file is outside input: its resume data continues only this
        // download's own URL from a partial file in the staging folder;
        // otherwise play starts the transfer again from the URL.
        const bool usable = DownloadSession::resumeDataIsUsable(entry.resumeData, entry.url);
        if (usable)
            namedFiles.insert(entry.id, QFileInfo(DownloadResumeData::decode(entry.resumeData)->file).fileName());
        QMutexLocker locker(&m_lock);
        m_downloadTasks.remove(entry.id);
        if (usable)
            m_resumeDataMap.insert(entry.id, entry.resumeData);
        else
            m_resumeDataMap.remove(entry.id);
        m_transfers.insert(entry.id, meta);
    }
    // Another running copy's files look the same: only a launch that finds
    // no other copy using the folder removes anything.
    const QSet<QString> named(namedFiles.cbegin(), namedFiles.cend());
    TemporaryFolderClaim::claimRemovingLeftovers([&named](const QString &folder) { removeLeftovers(folder, named); });
    for (auto it = finishing.cbegin(); it != finishing.cend(); ++it)
        startFinishing(it.key(), it->first, it->second);
    if (changed)
        Q_EMIT activeDownloadsChanged();
}
