#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// What one analysis of an installer bundle found, filed under the bundle's
// path and valid while the bundle's modification date is exactly `modDate`.
struct InstallerCacheEntry {
    QString path;
    QDateTime modDate;
    QString name;
    QString version;
    QString buildNumber;
    QString macOSVersion;
    // Entries the analysis stores always have it; older ones may not.
    std::optional<qint64> size;

    bool operator==(const InstallerCacheEntry &other) const;
    bool operator!=(const InstallerCacheEntry &other) const { return !(*this == other); }

    // The JSON member names.
    struct CodingKeys {
        static inline const QString path = QStringLiteral("path");
        static inline const QString modDate = QStringLiteral("modDate");
        static inline const QString name = QStringLiteral("name");
        static inline const QString version = QStringLiteral("version");
        static inline const QString buildNumber = QStringLiteral("buildNumber");
        static inline const QString macOSVersion = QStringLiteral("macOSVersion");
        static inline const QString size = QStringLiteral("size");
    };

    // "modDate" as seconds since 2001-01-01 00:00:00 UTC; "size" left out
    // when there is none.
    QJsonObject toJson() const;
    // Strict: every required member present with its type; "size", when
    // present and not null, a whole number.
    static std::optional<InstallerCacheEntry> fromJson(const QJsonObject &object);

    // Dates as seconds since 2001-01-01 00:00:00 UTC, exact to the
    // millisecond both ways.
    static double secondsSinceReferenceDate(const QDateTime &date);
    static QDateTime dateFromReferenceSeconds(double seconds);
    // The first instant of year 1: the date of a bundle whose attributes
    // cannot be read.
    static QDateTime distantPast();
};
