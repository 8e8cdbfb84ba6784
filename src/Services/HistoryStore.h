#pragma once

#include "Platform/Dispatch.h"
#include "Services/HistoryEntry.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The history of finished operations: "history.json" plus one log file per
// operation in "Logs", both inside the history folder. `entries` (newest
// first, at most 500) is read and changed on the main thread only; every
// file write and deletion runs on the store's own serial queue, in order.
class HistoryStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<HistoryEntry> entries READ entries WRITE setEntries NOTIFY entriesChanged)

public:
    static constexpr int kMaximumEntries = 500;
    static constexpr const char *kQueueLabel = "com.orvanta.fernolith.history";

    // The process-wide history over defaultHistoryDirectory() as it is at
    // this call, made on first use of that folder (from any thread).
    static HistoryStore &shared();

    // A store over the given history folder (none: nothing is read or
    // written). Loads "history.json" synchronously on the calling thread;
    // log files that no entry names are then removed on the queue (not when
    // the document could not be read: the copy kept aside still names them).
    explicit HistoryStore(std::optional<QString> historyDirectory, QObject *parent = nullptr);
    ~HistoryStore() override;

    // "Fernolith/History" inside the user's application-support folder.
    static std::optional<QString> defaultHistoryDirectory();

    const QList<HistoryEntry> &entries() const { return m_entries; }
    void setEntries(const QList<HistoryEntry> &entries);

    // Any thread; returns at once. The log (when given and not empty) is
    // written to its own file first, then the entry reaches the front of
    // entries on the main thread, the oldest beyond 500 go, and a save follows.
    void record(HistoryEntry::Kind kind, const QString &title, const QString &detail, bool success,
                const std::optional<QDateTime> &startedAt, const std::optional<QString> &log);

    // Main thread. Deletes those entries' log files later, on the queue.
    void deleteLogs(const QList<HistoryEntry> &entries);
    // Main thread. Writes a copy of entries to "history.json" later, on the queue.
    void save();

    // The log file of an entry when it exists, else nothing.
    std::optional<QUrl> logURL(const HistoryEntry &entry) const;
    // The whole history as plain text, newest first, in the user's locale
    // and time zone.
    QString exportText() const;
    // The history folder as a directory URL, or nothing.
    std::optional<QUrl> historyDirectory() const;

    Dispatch::SerialQueue &queue() { return m_queue; }

    // Texts of the export, exposed for their own checks.
    static QString formatDate(const QDateTime &date);
    // The pattern of the locale's medium date (the date part of formatDate).
    static QString mediumDateFormat(const QLocale &locale);
    static QString formatDuration(double seconds);
    // The locale's medium date pattern ("MMM d, y" in English) that
    // formatDate uses.
    static QString mediumDatePattern(const QLocale &locale);

    // Replaces the final rename of every atomic write (tests simulate a
    // crash between writing the temporary file and renaming it). An empty
    // function restores the real rename.
    static void setFileReplacerForTesting(std::function<bool(const QString &from, const QString &to)> replacer);

Q_SIGNALS:
    void entriesChanged();

private:
    void load();
    // Later, on the queue: removes the log files that no entry names, left
    // by a process that ended between writing a log and saving its entry.
    void removeUnnamedLogs();
    void insertRecorded(const HistoryEntry &entry);
    // Queue only: moves an unreadable "history.json" aside once.
    bool keepUnreadableFile();
    std::optional<QString> logPath(const std::optional<QString> &logFileName) const;

    const std::optional<QString> m_directory;
    QList<HistoryEntry> m_entries;
    // Queue-owned: an unreadable history file that must not be overwritten.
    bool m_unreadableFilePending = false;
    // Declared last so that it is destroyed first: its destructor runs the
    // writes still queued while the rest of the store is alive.
    Dispatch::SerialQueue m_queue{QString::fromLatin1(kQueueLabel)};
};
