#include "Discovery/InstallerCacheEntry.h"

#include "Platform/Plist.h"

#include <QJsonValue>
#include <QTimeZone>

#include <cmath>

namespace {
constexpr qint64 kReferenceMsecs = Plist::kAppleEpochOffset * 1000;
}

bool InstallerCacheEntry::operator==(const InstallerCacheEntry &other) const
{
    return path == other.path && modDate == other.modDate && name == other.name && version == other.version
        && buildNumber == other.buildNumber && macOSVersion == other.macOSVersion && size == other.size;
}

double InstallerCacheEntry::secondsSinceReferenceDate(const QDateTime &date)
{
    return static_cast<double>(date.toMSecsSinceEpoch() - kReferenceMsecs) / 1000.0;
}

QDateTime InstallerCacheEntry::dateFromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(std::llround(seconds * 1000.0) + kReferenceMsecs, Qt::UTC);
}

QDateTime InstallerCacheEntry::distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

QJsonObject InstallerCacheEntry::toJson() const
{
    QJsonObject object;
    object.insert(CodingKeys::path, path);
    object.insert(CodingKeys::modDate, secondsSinceReferenceDate(modDate));
    object.insert(CodingKeys::name, name);
    object.insert(CodingKeys::version, version);
    object.insert(CodingKeys::buildNumber, buildNumber);
    object.insert(CodingKeys::macOSVersion, macOSVersion);
    if (size)
        object.insert(CodingKeys::size, QJsonValue(*size));
    return object;
}

std::optional<InstallerCacheEntry> InstallerCacheEntry::fromJson(const QJsonObject &object)
{
    InstallerCacheEntry entry;
    const std::pair<const QString *, QString *> strings[] = {
        {&CodingKeys::path, &entry.path},
        {&CodingKeys::name, &entry.name},
        {&CodingKeys::version, &entry.version},
        {&CodingKeys::buildNumber, &entry.buildNumber},
        {&CodingKeys::macOSVersion, &entry.macOSVersion},
    };
    for (const auto &[key, field] : strings) {
        const QJsonValue value = object.value(*key);
        if (!value.isString())
            return std::nullopt;
        *field = value.toString();
    }
    const QJsonValue date = object.value(CodingKeys::modDate);
    if (!date.isDouble() || !std::isfinite(date.toDouble()))
        return std::nullopt;
    entry.modDate = dateFromReferenceSeconds(date.toDouble());
    if (!entry.modDate.isValid())
        return std::nullopt;

    const QJsonValue size = object.value(CodingKeys::size);
    if (!size.isUndefined() && !size.isNull()) {
        // A whole number that fits 64 bits: toInteger() gives its default
        // for anything else, so two different defaults tell them apart.
        if (!size.isDouble() || size.toInteger(0) != size.toInteger(1))
            return std::nullopt;
        entry.size = size.toInteger();
    }
    return entry;
}
