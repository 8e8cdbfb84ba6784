#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <optional>

// One download as shown to the user: a row of the download lists.
struct DownloadState {
    QString id;
    double progress = 0.0;
    bool isDownloading = false;
    bool isPaused = false;
    bool isFailed = false;
    bool isLegacy = false;
    bool isQueued = false;
    // The transfer has ended and its file is being checked and saved: it
    // can no longer be paused.
    bool isFinishing = false;
    QString statusMessage;
    QUrl url;
    QString title;
    QString version;
    QString build;
    std::optional<QDateTime> startTime;
    std::optional<QDateTime> lastUpdate;
    double bytesPerSecond = 0.0;
    std::optional<double> estimatedTimeRemaining;
    std::optional<QUrl> customDownloadPath;
    qint64 totalSize = 0;
};
