#include "Services/HistoryStore.h"

#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"
#include "Services/Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMutex>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

const QString kHistoryFileName = QStringLiteral("history.json");
const QString kLogsFolderName = QStringLiteral("Logs");
const QString kTemporarySuffix = QStringLiteral(".tmp");

QMutex replacerMutex;
std::function<bool(const QString &, const QString &)> &replacerSlot()
{
    static std::function<bool(const QString &, const QString &)> slot;
    return slot;
}

bool replaceFile(const QString &from, const QString &to)
{
    std::function<bool(const QString &, const QString &)> replacer;
    {
        QMutexLocker lock(&replacerMutex);
        replacer = replacerSlot();
    }
    if (replacer)
        return replacer(from, to);
    // rename(2) replaces the target in one step: a reader sees the old file
    // or the new one, never a part.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Writes a temporary file beside the target, flushes it to the disk, then
// renames it over the target, so that a crash at any point leaves the old
// file whole.
bool writeAtomically(const QString &path, const QByteArray &data)
{
    QTemporaryFile temporary(path + QStringLiteral(".XXXXXX") + kTemporarySuffix);
    if (!temporary.open())
        return false;
    if (temporary.write(data) != data.size() || !temporary.flush())
        return false;
    if (::fsync(temporary.handle()) != 0)
        return false;
    temporary.close();
    if (!replaceFile(temporary.fileName(), path))
        return false; // the temporary file is removed with `temporary`
    temporary.setAutoRemove(false);
    return true;
}

// Names read back from "history.json" are trusted only as plain names
// inside the Logs folder.
bool isBareFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(u'\0'));
}

QByteArray encodeEntries(const QList<HistoryEntry> &entries)
{
    QJsonArray array;
    for (const HistoryEntry &entry : entries)
        array.append(entry.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

std::optional<QList<HistoryEntry>> decodeEntries(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<HistoryEntry> entries;
    const QJsonArray array = document.array();
    entries.reserve(array.size());
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            return std::nullopt;
        auto entry = HistoryEntry::fromJson(value.toObject());
        if (!entry)
            return std::nullopt; // one bad entry spoils the whole document
        entries.append(*entry);
    }
    return entries;
}

// The medium time of the locale: its long time (with seconds) without the
// time-zone name.
QString mediumTimeFormat(const QLocale &locale)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*\\(?(?<![A-Za-z])t+(?![A-Za-z])\\)?"));
    format.remove(zone);
    return format.trimmed();
}

} // namespace

HistoryStore &HistoryStore::shared()
{
    // One store per history folder, looked up at each use: the folder
    // follows the configuration (a process may go from one simulated Mac to
    // another), and a store once handed out stays until the process ends.
    static QMutex lock;
    static std::map<std::optional<QString>, std::unique_ptr<HistoryStore>> stores;
    const std::optional<QString> directory = defaultHistoryDirectory();
    QMutexLocker locker(&lock);
    std::unique_ptr<HistoryStore> &store = stores[directory];
    if (!store)
        store = std::make_unique<HistoryStore>(directory);
    return *store;
}

HistoryStore::HistoryStore(std::optional<QString> historyDirectory, QObject *parent)
    : QObject(parent)
    , m_directory(std::move(historyDirectory))
{
    // Made on whichever thread first needs it; observed on the main thread.
    if (QCoreApplication *app = QCoreApplication::instance(); app && !parent && thread() != app->thread())
        moveToThread(app->thread());
    load();
}

HistoryStore::~HistoryStore() = default;

std::optional<QString> HistoryStore::defaultHistoryDirectory()
{
    const QString support = SystemPaths::applicationSupport();
    if (support.isEmpty())
        return std::nullopt;
    return support + QStringLiteral("/Fernolith/History");
}

void HistoryStore::load()
{
    if (!m_directory)
        return;
    const QString path = *m_directory + QLatin1Char('/') + kHistoryFileName;
    // A save cut short by a kill at the last run leaves its temporary file
    // (writeAtomically's "history.json.XXXXXX.tmp").
    Plist::removeStaleSaveFiles(path, kTemporarySuffix);
    QFile file(path);
    std::optional<QList<HistoryEntry>> decoded;
    if (file.exists()) {
        if (file.open(QIODevice::ReadOnly))
            decoded = decodeEntries(file.readAll());
    } else {
        decoded = QList<HistoryEntry>();
    }
    if (decoded) {
        m_entries = *decoded;
        removeUnnamedLogs();
        return;
    }
    // Start afresh, but keep the old document: the next save must not
    // overwrite what could still be recovered by hand.
    m_unreadableFilePending = true;
    m_queue.async([this] { keepUnreadableFile(); });
}

void HistoryStore::removeUnnamedLogs()
{
    QSet<QString> named;
    for (const HistoryEntry &entry : std::as_const(m_entries)) {
        if (entry.logFileName)
            named.insert(*entry.logFileName);
    }
    const QString directory = *m_directory;
    m_queue.async([directory, named] {
        // Documents once moved aside as unreadable may still be recovered
        // by hand: a log whose name they hold stays.
        QList<QByteArray> keptAside;
        const QDir history(directory);
        for (const QString &name : history.entryList({QStringLiteral("history-unreadable-*.json")}, QDir::Files)) {
            QFile aside(history.filePath(name));
            if (aside.open(QIODevice::ReadOnly))
                keptAside.append(aside.readAll());
        }
        // Our own logs and the temporaries of their interrupted writes;
        // anything else in the folder was not put there by the store.
        static const QRegularExpression ours(QStringLiteral("\\.log(\\.[^/]*\\.tmp)?$"));
        const QDir folder(directory + QLatin1Char('/') + kLogsFolderName);
        for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (named.contains(name) || !ours.match(name).hasMatch())
                continue;
            const QByteArray encoded = name.toUtf8();
            if (std::any_of(keptAside.cbegin(), keptAside.cend(), [&](const QByteArray &d) { return d.contains(encoded); }))
                continue;
            QFile::remove(folder.filePath(name));
        }
    });
}

bool HistoryStore::keepUnreadableFile()
{
    if (!m_unreadableFilePending || !m_directory)
        return true;
    const QString path = *m_directory + QLatin1Char('/') + kHistoryFileName;
    if (!QFileInfo::exists(path)) {
        m_unreadableFilePending = false;
        return true;
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = *m_directory + QStringLiteral("/history-unreadable-") + stamp + QStringLiteral(".json");
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = *m_directory + QStringLiteral("/history-unreadable-") + stamp + QLatin1Char('-')
            + QString::number(n) + QStringLiteral(".json");
    if (!QFile::rename(path, aside)) {
        Utilities::logError(QStringLiteral("Could not move the unreadable history file aside: ") + path);
        return false;
    }
    Utilities::logError(QStringLiteral("The history file could not be read; it was kept as ")
                        + QFileInfo(aside).fileName());
    m_unreadableFilePending = false;
    return true;
}

void HistoryStore::setEntries(const QList<HistoryEntry> &entries)
{
    if (m_entries == entries)
        return;
    m_entries = entries;
    Q_EMIT entriesChanged();
}

void HistoryStore::record(HistoryEntry::Kind kind, const QString &title, const QString &detail, bool success,
                          const std::optional<QDateTime> &startedAt, const std::optional<QString> &log)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::optional<double> duration;
    if (startedAt)
        duration = startedAt->msecsTo(now) / 1000.0;

    QPointer<HistoryStore> self(this);
    m_queue.async([self, directory = m_directory, now, kind, title, detail, success, duration, log] {
        std::optional<QString> logFileName;
        if (log && !log->isEmpty() && directory) {
            const QString logsFolder = *directory + QLatin1Char('/') + kLogsFolderName;
            const QString name = QString::number(now.toSecsSinceEpoch()) + QLatin1Char('-')
                + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8) + QStringLiteral(".log");
            QDir().mkpath(logsFolder);
            if (writeAtomically(logsFolder + QLatin1Char('/') + name, log->toUtf8()))
                logFileName = name;
        }
        HistoryEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = now;
        entry.kind = kind;
        entry.title = title;
        entry.detail = detail;
        entry.success = success;
        entry.duration = duration;
        entry.logFileName = logFileName;
        Dispatch::main([self, entry] {
            if (self)
                self->insertRecorded(entry);
        });
    });
}

void HistoryStore::insertRecorded(const HistoryEntry &entry)
{
    m_entries.prepend(entry);
    QList<HistoryEntry> removed;
    if (m_entries.size() > kMaximumEntries) {
        removed = m_entries.mid(kMaximumEntries);
        m_entries.resize(kMaximumEntries);
    }
    Q_EMIT entriesChanged();
    if (!removed.isEmpty())
        deleteLogs(removed);
    save();
}

std::optional<QString> HistoryStore::logPath(const std::optional<QString> &logFileName) const
{
    if (!logFileName || !m_directory || !isBareFileName(*logFileName))
        return std::nullopt;
    return *m_directory + QLatin1Char('/') + kLogsFolderName + QLatin1Char('/') + *logFileName;
}

void HistoryStore::deleteLogs(const QList<HistoryEntry> &entries)
{
    QStringList paths;
    for (const HistoryEntry &entry : entries) {
        const auto path = logPath(entry.logFileName);
        if (path && QFileInfo(*path).isFile())
            paths.append(*path);
    }
    if (paths.isEmpty())
        return;
    m_queue.async([paths] {
        for (const QString &path : paths)
            QFile::remove(path);
    });
}

void HistoryStore::save()
{
    const QList<HistoryEntry> copy = m_entries;
    m_queue.async([this, copy] {
        if (!m_directory)
            return;
        if (!keepUnreadableFile())
            return; // never write over a document that could not be kept
        QDir().mkpath(*m_directory);
        writeAtomically(*m_directory + QLatin1Char('/') + kHistoryFileName, encodeEntries(copy));
    });
}

std::optional<QUrl> HistoryStore::logURL(const HistoryEntry &entry) const
{
    const auto path = logPath(entry.logFileName);
    if (!path || !QFileInfo(*path).isFile())
        return std::nullopt;
    return QUrl::fromLocalFile(*path);
}

std::optional<QUrl> HistoryStore::historyDirectory() const
{
    if (!m_directory)
        return std::nullopt;
    return QUrl::fromLocalFile(*m_directory + QLatin1Char('/'));
}

// The medium date of the locale: its long date without the weekday and with
// the month's abbreviated name.
QString HistoryStore::mediumDateFormat(const QLocale &locale)
{
    QString format = locale.dateFormat(QLocale::LongFormat);
    static const QRegularExpression leadingWeekday(QStringLiteral("^dddd[,\\s]*"));
    static const QRegularExpression weekday(QStringLiteral("[,\\s]*dddd"));
    static const QRegularExpression fullMonth(QStringLiteral("(?<!M)MMMM(?!M)"));
    format.remove(leadingWeekday);
    format.remove(weekday);
    format.replace(fullMonth, QStringLiteral("MMM"));
    return format.trimmed();
}

QString HistoryStore::formatDate(const QDateTime &date)
{
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    return locale.toString(local, mediumDateFormat(locale)) + QStringLiteral(", ")
        + locale.toString(local, mediumTimeFormat(locale));
}

QString HistoryStore::mediumDatePattern(const QLocale &locale)
{
    return mediumDateFormat(locale);
}

QString HistoryStore::formatDuration(double seconds)
{
    // Abbreviated units, zero units left out: hours and minutes from one
    // hour on, minutes and seconds below; parts of the smallest unit dropped.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 1e15)
        return QString::number(std::trunc(seconds), 'f', 0) + QLatin1Char('s');
    const bool negative = seconds < 0;
    const qint64 whole = static_cast<qint64>(std::fabs(seconds));
    QStringList parts;
    if (std::fabs(seconds) >= 3600) {
        const qint64 hours = whole / 3600;
        const qint64 minutes = (whole % 3600) / 60;
        if (hours)
            parts << QString::number(hours) + QLatin1Char('h');
        if (minutes)
            parts << QString::number(minutes) + QLatin1Char('m');
    } else {
        const qint64 minutes = whole / 60;
        const qint64 secs = whole % 60;
        if (minutes)
            parts << QString::number(minutes) + QLatin1Char('m');
        if (secs || parts.isEmpty())
            parts << QString::number(secs) + QLatin1Char('s');
    }
    QString text = parts.join(QLatin1Char(' '));
    if (negative && whole > 0)
        text.prepend(QLatin1Char('-'));
    return text;
}

QString HistoryStore::exportText() const
{
    const QString separator = QStringLiteral(" \u2014 ");
    QStringList blocks;
    for (const HistoryEntry &entry : m_entries) {
        QStringList lines;
        lines << formatDate(entry.date) + separator + exportLabel(entry.kind) + separator
                + (entry.success ? QStringLiteral("Succeeded") : QStringLiteral("Failed"));
        lines << QStringLiteral("  ") + entry.title;
        if (!entry.detail.isEmpty())
            lines << QStringLiteral("  ") + entry.detail;
        if (entry.duration)
            lines << QStringLiteral("  Duration: ") + formatDuration(*entry.duration);
        blocks << lines.join(QLatin1Char('\n'));
    }
    return blocks.join(QStringLiteral("\n\n"));
}

void HistoryStore::setFileReplacerForTesting(std::function<bool(const QString &from, const QString &to)> replacer)
{
    QMutexLocker lock(&replacerMutex);
    replacerSlot() = std::move(replacer);
}
