#pragma once

#include <QByteArray>
#include <QVariant>
#include <optional>

// The one adapter over libplist. Property-list values map to Qt values:
// dict -> QVariantMap, array -> QVariantList, string -> QString,
// boolean -> bool, integer -> qint64, real -> double, data -> QByteArray,
// date -> QDateTime (UTC), uid -> qint64.
namespace Plist {

enum class Format { Xml, Binary };

// Parses XML or binary property-list data; nothing for anything else.
std::optional<QVariant> parse(const QByteArray &data);

// Serialises a value; QStringList and other lists become arrays.
QByteArray serialize(const QVariant &value, Format format = Format::Xml);

std::optional<QVariant> readFile(const QString &path);
// Writes atomically (a temporary file renamed into place).
bool writeFile(const QString &path, const QVariant &value, Format format = Format::Xml);

// Seconds between 1970-01-01 and 2001-01-01, the epoch of plist dates.
constexpr qint64 kAppleEpochOffset = 978307200;

} // namespace Plist
