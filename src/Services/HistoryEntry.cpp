#include "Services/HistoryEntry.h"

#include <QJsonValue>
#include <QRegularExpression>

namespace {

struct KindInfo {
    HistoryEntry::Kind kind;
    const char *raw;
    const char *label;
};

constexpr KindInfo kKinds[] = {
    {HistoryEntry::Kind::download, "download", "Download"},
    {HistoryEntry::Kind::usb, "usb", "Bootable USB"},
    {HistoryEntry::Kind::image, "image", "Disk Image"},
    {HistoryEntry::Kind::package, "package", "Package Install"},
    {HistoryEntry::Kind::restore, "restore", "Image to USB"},
    {HistoryEntry::Kind::multiInstaller, "multiInstaller", "Multi-Installer USB"},
};

const KindInfo &info(HistoryEntry::Kind kind)
{
    for (const KindInfo &k : kKinds) {
        if (k.kind == kind)
            return k;
    }
    return kKinds[0];
}

QString encodeDate(const QDateTime &date)
{
    // Whole seconds in UTC with the zone letter: 2026-03-01T14:05:09Z.
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(date.toSecsSinceEpoch(), Qt::UTC);
    return utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> decodeDate(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    // Parsed apart so that no local-time rule (a DST gap) touches the fields.
    const QDate day = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(day, time, Qt::UTC);
}

} // namespace

bool HistoryEntry::operator==(const HistoryEntry &other) const
{
    return id == other.id && date == other.date && kind == other.kind && title == other.title
        && detail == other.detail && success == other.success && duration == other.duration
        && logFileName == other.logFileName;
}

QJsonObject HistoryEntry::toJson() const
{
    QJsonObject object;
    object.insert(CodingKeys::id, id.toString(QUuid::WithoutBraces).toUpper());
    object.insert(CodingKeys::date, encodeDate(date));
    object.insert(CodingKeys::kind, rawValue(kind));
    object.insert(CodingKeys::title, title);
    object.insert(CodingKeys::detail, detail);
    object.insert(CodingKeys::success, success);
    if (duration)
        object.insert(CodingKeys::duration, *duration);
    if (logFileName)
        object.insert(CodingKeys::logFileName, *logFileName);
    return object;
}

std::optional<HistoryEntry> HistoryEntry::fromJson(const QJsonObject &object)
{
    const QJsonValue id = object.value(CodingKeys::id);
    const QJsonValue date = object.value(CodingKeys::date);
    const QJsonValue kind = object.value(CodingKeys::kind);
    const QJsonValue title = object.value(CodingKeys::title);
    const QJsonValue detail = object.value(CodingKeys::detail);
    const QJsonValue success = object.value(CodingKeys::success);
    const QJsonValue duration = object.value(CodingKeys::duration);
    const QJsonValue logFileName = object.value(CodingKeys::logFileName);

    if (!id.isString() || !date.isString() || !kind.isString() || !title.isString()
        || !detail.isString() || !success.isBool())
        return std::nullopt;

    HistoryEntry entry;
    const QString idText = id.toString();
    if (idText.size() != 36)
        return std::nullopt;
    entry.id = QUuid::fromString(idText);
    if (entry.id.isNull() && idText != QStringLiteral("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;

    const auto parsedDate = decodeDate(date.toString());
    if (!parsedDate)
        return std::nullopt;
    entry.date = *parsedDate;

    const auto parsedKind = fromRawValue<Kind>(kind.toString());
    if (!parsedKind)
        return std::nullopt;
    entry.kind = *parsedKind;

    entry.title = title.toString();
    entry.detail = detail.toString();
    entry.success = success.toBool();

    // The optionals may be missing or null; any other type is an error.
    if (duration.isDouble())
        entry.duration = duration.toDouble();
    else if (!duration.isUndefined() && !duration.isNull())
        return std::nullopt;
    if (logFileName.isString())
        entry.logFileName = logFileName.toString();
    else if (!logFileName.isUndefined() && !logFileName.isNull())
        return std::nullopt;

    return entry;
}

QString rawValue(HistoryEntry::Kind kind)
{
    return QString::fromLatin1(info(kind).raw);
}

QString exportLabel(HistoryEntry::Kind kind)
{
    return QString::fromLatin1(info(kind).label);
}

template <> std::optional<HistoryEntry::Kind> fromRawValue<HistoryEntry::Kind>(const QString &raw)
{
    for (const KindInfo &k : kKinds) {
        if (raw == QLatin1String(k.raw))
            return k.kind;
    }
    return std::nullopt;
}

template <> QList<HistoryEntry::Kind> allCases<HistoryEntry::Kind>()
{
    QList<HistoryEntry::Kind> cases;
    for (const KindInfo &k : kKinds)
        cases.append(k.kind);
    return cases;
}

size_t qHash(HistoryEntry::Kind kind, size_t seed) noexcept
{
    return qHash(rawValue(kind), seed);
}

size_t qHash(const HistoryEntry &entry, size_t seed) noexcept
{
    return qHashMulti(seed, entry.id, entry.date, entry.kind, entry.title, entry.detail,
                      entry.success, entry.duration.has_value(), entry.duration.value_or(0.0),
                      entry.logFileName.has_value(), entry.logFileName.value_or(QString()));
}
