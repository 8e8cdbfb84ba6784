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

// Parses XML or binary property-list data; nothing for anything else, with
// the reason in `error`. A hostile document ends here too: one with a NUL
// character in a string, nested too deeply, or whose shared objects would
// expand beyond memory is refused before libplist builds anything.
std::optional<QVariant> parse(const QByteArray &data, QString *error = nullptr);

// Serialises a value; QStringList and other lists become arrays.
QByteArray serialize(const QVariant &value, Format format = Format::Xml);

std::optional<QVariant> readFile(const QString &path, QString *error = nullptr);
// Writes atomically (a temporary file renamed into place).
bool writeFile(const QString &path, const QVariant &value, Format format = Format::Xml);
// Removes what writeFile's atomic save of `path` leaves beside it when its
// process is killed mid-save: "<name>.XXXXXX", six letters or digits. Other
// atomic writers whose temporary file is "<name>.XXXXXX<suffix>" pass their
// suffix.
void removeStaleSaveFiles(const QString &path, const QString &suffix = QString());

// Seconds between 1970-01-01 and 2001-01-01, the epoch of plist dates.
constexpr qint64 kAppleEpochOffset = 978307200;

} // namespace Plist
