#pragma once

#include "Catalog/DownloadState.h"

#include <QHash>
#include <QObject>
#include <QUrl>

#include <functional>
#include <variant>

// The error that ended a download.
struct DownloadError {
    QString message;
    bool cancelled = false;
};

// Either the saved file's URL in its final place, or the error.
using DownloadResult = std::variant<QUrl, DownloadError>;

// The process-wide owner of every download of a macOS installer. The queue
// and the transfers build on this record of the downloads and their
// completion callback.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    using CompletionCallback = std::function<void(const QString &id, const DownloadResult &result)>;

    static DownloadManager &shared();

    // Keyed by the download id (the installer URL's text). Main thread only.
    const QHash<QString, DownloadState> &activeDownloads() const { return m_activeDownloads; }
    void setActiveDownloads(const QHash<QString, DownloadState> &downloads);
    void updateDownload(const DownloadState &state);
    void removeDownload(const QString &id);

    // Called once for each download that completed or failed, possibly on a
    // background thread. Set by the application state.
    CompletionCallback onDownloadCompleted;
    // Calls onDownloadCompleted if one is set.
    void reportCompletion(const QString &id, const DownloadResult &result) const;

Q_SIGNALS:
    void activeDownloadsChanged();

private:
    DownloadManager() = default;
    QHash<QString, DownloadState> m_activeDownloads;
};
