#include "Catalog/DownloadManager.h"

DownloadManager &DownloadManager::shared()
{
    static DownloadManager *instance = new DownloadManager();
    return *instance;
}

void DownloadManager::setActiveDownloads(const QHash<QString, DownloadState> &downloads)
{
    m_activeDownloads = downloads;
    Q_EMIT activeDownloadsChanged();
}

void DownloadManager::updateDownload(const DownloadState &state)
{
    m_activeDownloads.insert(state.id, state);
    Q_EMIT activeDownloadsChanged();
}

void DownloadManager::removeDownload(const QString &id)
{
    if (m_activeDownloads.remove(id) > 0)
        Q_EMIT activeDownloadsChanged();
}

void DownloadManager::reportCompletion(const QString &id, const DownloadResult &result) const
{
    if (onDownloadCompleted)
        onDownloadCompleted(id, result);
}
