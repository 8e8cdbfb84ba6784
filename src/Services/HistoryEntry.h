#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// One finished operation in the history: a value record, equal and hashed
// over all of its fields.
struct HistoryEntry {
    enum class Kind { download, usb, image, package, restore, multiInstaller };

    QUuid id;
    QDateTime date;
    Kind kind = Kind::download;
    QString title;
    QString detail;
    bool success = false;
    std::optional<double> duration;      // seconds from start to recording
    std::optional<QString> logFileName;  // bare name inside the Logs folder

    bool operator==(const HistoryEntry &other) const;
    bool operator!=(const HistoryEntry &other) const { return !(*this == other); }

    // The JSON member names, in field order.
    struct CodingKeys {
        static inline const QString id = QStringLiteral("id");
        static inline const QString date = QStringLiteral("date");
        static inline const QString kind = QStringLiteral("kind");
        static inline const QString title = QStringLiteral("title");
        static inline const QString detail = QStringLiteral("detail");
        static inline const QString success = QStringLiteral("success");
        static inline const QString duration = QStringLiteral("duration");
        static inline const QString logFileName = QStringLiteral("logFileName");
    };

    // One object of "history.json": optionals that are absent are left out.
    QJsonObject toJson() const;
    // Strict: every required member present with its type, the date as
    // "yyyy-MM-ddTHH:mm:ssZ" exactly, the kind one of the raw values.
    static std::optional<HistoryEntry> fromJson(const QJsonObject &object);
};

Q_DECLARE_METATYPE(HistoryEntry)

// "download", "usb", ... (the case names).
QString rawValue(HistoryEntry::Kind kind);
// "Download", "Bootable USB", ... as the text export shows them.
QString exportLabel(HistoryEntry::Kind kind);

// Exact, case-sensitive match of a raw value; nothing for any other text.
template <typename E> std::optional<E> fromRawValue(const QString &raw);
template <> std::optional<HistoryEntry::Kind> fromRawValue<HistoryEntry::Kind>(const QString &raw);

// Cases in declaration order.
template <typename E> QList<E> allCases();
template <> QList<HistoryEntry::Kind> allCases<HistoryEntry::Kind>();

size_t qHash(HistoryEntry::Kind kind, size_t seed = 0) noexcept;
size_t qHash(const HistoryEntry &entry, size_t seed = 0) noexcept;
