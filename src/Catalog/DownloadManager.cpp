#include "Catalog/DownloadManager.h"

#include "Platform/AppleServers.h"
#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStorageInfo>

#include <limits>
#include <sys/stat.h>

namespace {

constexpr qint64 kOneGB = 1000000000;

qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<qint64>::max() : out;
}

qint64 saturatingMultiply(qint64 a, qint64 b)
{
    qint64 out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<qint64>::max() : out;
}

} // namespace

DownloadManager &DownloadManager::shared()
{
    static DownloadManager *instance = new DownloadManager();
    return *instance;
}

DownloadManager::DownloadManager(DownloadSession::Configuration sessionConfiguration, QObject *parent)
    : QObject(parent)
    , m_sessionConfiguration(sessionConfiguration)
    , m_volumeReaders(systemVolumeReaders())
{
    restorePendingDownloads();
    // Every change of the rows may change what the pending-downloads file
    // has to hold.
    connect(this, &DownloadManager::activeDownloadsChanged, this, &DownloadManager::schedulePendingSave);
}

DownloadManager::~DownloadManager()
{
    m_closing = true;
    // The session's thread calls back into this object: stop it first.
    m_urlSession.reset();
    QMutexLocker locker(&m_lock);
    while (m_finishing > 0) {
        if (!Dispatch::isMainThread()) {
            m_finishingEnded.wait(&m_lock);
            continue;
        }
        // An assembly waits for its commands' results, which arrive on the
        // main thread: keep it turning meanwhile.
        locker.unlock();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        locker.relock();
        if (m_finishing > 0)
            m_finishingEnded.wait(&m_lock, 20);
    }
}

DownloadManager *DownloadManager::live(const QPointer<DownloadManager> &weak)
{
    return weak && !weak->m_closing ? weak.data() : nullptr;
}

DownloadSession &DownloadManager::urlSession()
{
    if (!m_urlSession)
        m_urlSession = std::make_unique<DownloadSession>(static_cast<DownloadSessionDelegate *>(this), m_sessionConfiguration);
    return *m_urlSession;
}

// ---- records ----------------------------------------------------------------

void DownloadManager::setActiveDownloads(const QHash<QString, DownloadState> &downloads)
{
    // Ids already listed keep their place; new ones follow in id order,
    // since the table gives no order of its own.
    QStringList order;
    for (const QString &id : std::as_const(m_downloadOrder))
        if (downloads.contains(id))
            order.append(id);
    QStringList added;
    for (auto it = downloads.constBegin(); it != downloads.constEnd(); ++it)
        if (!order.contains(it.key()))
            added.append(it.key());
    added.sort();
    m_downloadOrder = order + added;
    m_activeDownloads = downloads;
    Q_EMIT activeDownloadsChanged();
}

QList<DownloadState> DownloadManager::orderedDownloads() const
{
    QList<DownloadState> out;
    out.reserve(m_downloadOrder.size());
    for (const QString &id : m_downloadOrder) {
        const auto found = m_activeDownloads.constFind(id);
        if (found != m_activeDownloads.constEnd())
            out.append(*found);
    }
    return out;
}

void DownloadManager::storeRecord(const DownloadState &state)
{
    if (!m_activeDownloads.contains(state.id))
        m_downloadOrder.append(state.id);
    m_activeDownloads.insert(state.id, state);
    Q_EMIT activeDownloadsChanged();
}

void DownloadManager::removeRecord(const QString &id)
{
    m_downloadOrder.removeAll(id);
    if (m_activeDownloads.remove(id) > 0)
        Q_EMIT activeDownloadsChanged();
}

void DownloadManager::updateState(const QString &id, const Mutation &mutation)
{
    const auto found = m_activeDownloads.constFind(id);
    if (found == m_activeDownloads.constEnd())
        return;
    DownloadState copy = *found;
    mutation(copy);
    storeRecord(copy);
}

void DownloadManager::updateStateOnMain(const QString &id, Mutation mutation)
{
    QPointer<DownloadManager> weak(this);
    Dispatch::main([weak, id, mutation = std::move(mutation)] {
        if (live(weak))
            weak->updateState(id, mutation);
    });
}

bool DownloadManager::isCurrentTask(const DownloadTaskPointer &task, const QString &id) const
{
    QMutexLocker locker(&m_lock);
    const auto found = m_downloadTasks.constFind(id);
    return found != m_downloadTasks.constEnd() && *found == task;
}

void DownloadManager::registerTask(const DownloadTaskPointer &task, const QString &id)
{
    m_downloadTasks.insert(id, task);
    const auto meta = m_transfers.find(id);
    if (meta != m_transfers.end()) {
        meta->sampleTime = now();
        meta->sampleBytes = 0;
        meta->smoothedSpeed = 0;
    }
}

std::optional<DownloadManager::TransferMeta> DownloadManager::transferMeta(const QString &id) const
{
    QMutexLocker locker(&m_lock);
    const auto found = m_transfers.constFind(id);
    if (found == m_transfers.constEnd())
        return std::nullopt;
    return *found;
}

std::optional<QByteArray> DownloadManager::resumeData(const QString &id) const
{
    QMutexLocker locker(&m_lock);
    const auto found = m_resumeDataMap.constFind(id);
    if (found == m_resumeDataMap.constEnd())
        return std::nullopt;
    return *found;
}

QStringList DownloadManager::queuedIds() const
{
    QStringList out;
    for (const QueuedRequest &request : m_queue)
        out.append(request.installer.id());
    return out;
}

// ---- queue ------------------------------------------------------------------

int DownloadManager::concurrencyLimit()
{
    const qint64 value = UserDefaults::standard().integerForKey(AppSettings::Keys::maxConcurrentDownloads);
    if (value < 1)
        return 2;
    return value > 5 ? 5 : int(value);
}

int DownloadManager::activeTransferCount() const
{
    int count = 0;
    for (const DownloadState &state : m_activeDownloads)
        if (state.isDownloading && !state.isPaused && !state.isQueued && !state.isFailed)
            ++count;
    return count;
}

void DownloadManager::startDownload(const CatalogInstaller &installer, const std::optional<QUrl> &customPath)
{
    const QString id = installer.id();
    const auto found = m_activeDownloads.constFind(id);
    if (found != m_activeDownloads.constEnd() && !found->isFailed)
        return;
    m_retryTokens.remove(id);
    if (activeTransferCount() < concurrencyLimit()) {
        beginDownload(installer, customPath);
        return;
    }
    DownloadState state;
    state.id = id;
    state.isLegacy = installer.isLegacy;
    state.isQueued = true;
    state.statusMessage = QStringLiteral("Queued — starts when another download finishes");
    state.url = installer.url;
    state.title = installer.title;
    state.version = installer.version;
    state.build = installer.build;
    state.customDownloadPath = customPath;
    state.totalSize = installer.size;
    storeRecord(state);
    removeQueued(id);
    m_queue.append({installer, customPath});
}

void DownloadManager::removeQueued(const QString &id)
{
    m_queue.removeIf([&](const QueuedRequest &request) { return request.installer.id() == id; });
}

void DownloadManager::startNextQueued()
{
    while (activeTransferCount() < concurrencyLimit() && !m_queue.isEmpty()) {
        const QueuedRequest next = m_queue.takeFirst();
        const auto found = m_activeDownloads.constFind(next.installer.id());
        if (found != m_activeDownloads.constEnd() && found->isQueued)
            beginDownload(next.installer, next.customPath);
    }
}

void DownloadManager::moveToFront(const QString &id)
{
    const auto index = std::find_if(m_queue.cbegin(), m_queue.cend(),
                                    [&](const QueuedRequest &request) { return request.installer.id() == id; })
                       - m_queue.cbegin();
    if (index >= m_queue.size() || index == 0)
        return;
    m_queue.move(index, 0);
    queuePositionStatus();
}

void DownloadManager::queuePositionStatus()
{
    for (qsizetype i = 0; i < m_queue.size(); ++i) {
        const QString text = i == 0 ? QStringLiteral("Queued — next to start")
                                    : QStringLiteral("Queued — position %1").arg(i + 1);
        updateStateOnMain(m_queue.at(i).installer.id(), [text](DownloadState &state) { state.statusMessage = text; });
    }
}

void DownloadManager::startNow(const QString &id)
{
    for (qsizetype i = 0; i < m_queue.size(); ++i) {
        if (m_queue.at(i).installer.id() == id) {
            const QueuedRequest request = m_queue.takeAt(i);
            beginDownload(request.installer, request.customPath);
            return;
        }
    }
}

// ---- starting a transfer ------------------------------------------------------

void DownloadManager::beginDownload(const CatalogInstaller &installer, const std::optional<QUrl> &customPath)
{
    const QString id = installer.id();
    DownloadState state;
    state.id = id;
    state.isDownloading = true;
    state.isLegacy = installer.isLegacy;
    state.statusMessage = QStringLiteral("Starting download...");
    state.url = installer.url;
    state.title = installer.title;
    state.version = installer.version;
    state.build = installer.build;
    state.startTime = QDateTime::currentDateTime();
    state.lastUpdate = state.startTime;
    state.customDownloadPath = customPath;
    state.totalSize = installer.size;
    storeRecord(state);

    // A start that fails before its transfer leaves the bytes an earlier
    // one kept for the next start.
    const auto failBeforeTransfer = [&](const QString &message) {
        failTransfer(nullptr, id, message, std::nullopt, resumeData(id));
    };
    bool allApple = isAppleHost(installer.url);
    for (const CatalogPackageComponent &part : installer.legacyComponents)
        allApple = allApple && isAppleHost(part.url);
    if (!allApple) {
        failBeforeTransfer(QStringLiteral("Blocked: this installer points to a server that isn't Apple's."));
        return;
    }
    if (const auto problem = freeSpaceProblem(installer, customPath)) {
        failBeforeTransfer(*problem);
        return;
    }
    const std::optional<QByteArray> kept = prepareTransfer(installer, customPath);
    if (installer.isLegacy) {
        startLegacyAssembly(installer, customPath);
        return;
    }
    DownloadTaskPointer task = kept ? urlSession().downloadTask(*kept) : urlSession().downloadTask(installer.url);
    task->setTaskDescription(id);
    {
        QMutexLocker locker(&m_lock);
        registerTask(task, id);
    }
    task->resume();
}

std::optional<QByteArray> DownloadManager::prepareTransfer(const CatalogInstaller &installer,
                                                           const std::optional<QUrl> &customPath)
{
    const QString id = installer.id();
    std::optional<QByteArray> dropped;
    {
        QMutexLocker locker(&m_lock);
        if (m_resumeDataMap.contains(id))
            dropped = m_resumeDataMap.take(id);
        TransferMeta meta;
        meta.title = installer.title;
        meta.version = installer.version;
        meta.build = installer.build;
        meta.customPath = customPath;
        meta.catalogSize = installer.size;
        meta.sampleTime = now();
        meta.lastUIUpdate = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        meta.integrityDataURL = installer.integrityDataURL;
        meta.digestSHA1 = installer.digestSHA1;
        m_transfers.insert(id, meta);
    }
    // Only a download that failed on an error answer keeps resume data
    // once it has failed; its next start goes on from the bytes on disk.
    if (dropped && !installer.isLegacy && DownloadSession::resumeDataIsUsable(*dropped, installer.url))
        return dropped;
    if (dropped)
        DownloadSession::discardResumeData(*dropped);
    return std::nullopt;
}

// ---- server and free-space tests ---------------------------------------------

bool DownloadManager::isAppleHost(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || host.isEmpty())
        return false;
    const AppleServers servers = AppleServers::current();
    const QString main = servers.webDomain.toLower();
    const QString cdn = servers.contentDeliveryDomain.toLower();
    return host == main || host.endsWith(QLatin1Char('.') + main) || host.endsWith(QLatin1Char('.') + cdn);
}

QString DownloadManager::nearestExistingFolder(const QString &path)
{
    QString current = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo::exists(current) && current != QLatin1String("/"))
        current = QFileInfo(current).path();
    return current;
}

DownloadManager::VolumeReaders DownloadManager::systemVolumeReaders()
{
    VolumeReaders readers;
    // Qt reports one figure: the bytes available to this user.
    readers.availableCapacity = [](const QString &folder) -> std::optional<qint64> {
        const QStorageInfo info(folder);
        if (!info.isValid() || !info.isReady() || info.bytesAvailable() < 0)
            return std::nullopt;
        return info.bytesAvailable();
    };
    readers.volumeIdentifier = [](const QString &folder) -> std::optional<quint64> {
        struct stat st {};
        if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
            return std::nullopt;
        return quint64(st.st_dev);
    };
    return readers;
}

std::optional<qint64> DownloadManager::availableCapacity(const QString &location) const
{
    if (!m_volumeReaders.availableCapacity)
        return std::nullopt;
    return m_volumeReaders.availableCapacity(nearestExistingFolder(location));
}

bool DownloadManager::isSameVolume(const QString &a, const QString &b) const
{
    if (!m_volumeReaders.volumeIdentifier)
        return true;
    const auto first = m_volumeReaders.volumeIdentifier(nearestExistingFolder(a));
    const auto second = m_volumeReaders.volumeIdentifier(nearestExistingFolder(b));
    return !(first && second && *first != *second);
}

std::optional<QString> DownloadManager::freeSpaceMessage(const QString &location, qint64 needed,
                                                         const QString &name) const
{
    const auto available = availableCapacity(location);
    if (!available || *available >= needed)
        return std::nullopt;
    return QStringLiteral("Not enough free space on %1 — %2 needed, %3 available.")
        .arg(name, ByteCount::fileSize(needed), ByteCount::fileSize(*available));
}

std::optional<QString> DownloadManager::freeSpaceProblem(const CatalogInstaller &installer,
                                                         const std::optional<QUrl> &customPath) const
{
    const qint64 size = installer.size;
    if (size < 1)
        return std::nullopt;
    const QString temp = SystemPaths::temporaryDirectory();
    const QString dest = downloadFolder(customPath).toLocalFile();
    const bool same = isSameVolume(dest, temp);
    const QString startup = QStringLiteral("your startup disk");
    const QString destination = QStringLiteral("the download destination");
    const qint64 plain = saturatingAdd(size, kOneGB);
    if (!installer.isLegacy) {
        if (const auto message = freeSpaceMessage(temp, plain, startup))
            return message;
        return same ? std::nullopt : freeSpaceMessage(dest, plain, destination);
    }
    if (same)
        return freeSpaceMessage(temp, saturatingAdd(saturatingMultiply(3, size), 4 * kOneGB), startup);
    if (const auto message = freeSpaceMessage(temp, saturatingAdd(saturatingMultiply(2, size), 4 * kOneGB), startup))
        return message;
    return freeSpaceMessage(dest, plain, destination);
}

QUrl DownloadManager::downloadFolder(const std::optional<QUrl> &customPath)
{
    if (customPath)
        return *customPath;
    // The setting keeps the folder's macOS form; the files go inside the
    // simulated Mac when one is set.
    const QString stored = UserDefaults::standard().string(AppSettings::Keys::downloadPath).value_or(QString());
    if (!stored.isEmpty())
        return QUrl::fromLocalFile(SystemPaths::map(stored));
    return QUrl::fromLocalFile(SystemPaths::downloads());
}

QString DownloadManager::formatBytes(qint64 n)
{
    if (n >= kOneGB)
        return QString::asprintf("%.2f GB", double(n) / 1e9);
    if (n >= 1000000)
        return QString::asprintf("%.0f MB", double(n) / 1e6);
    if (n >= 1000)
        return QString::asprintf("%.0f KB", double(n) / 1e3);
    return QString::number(n) + QStringLiteral(" bytes");
}
