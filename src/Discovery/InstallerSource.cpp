#include "Discovery/InstallerSource.h"

QString rawValue(InstallerSource source)
{
    switch (source) {
    case InstallerSource::applications:
        return QStringLiteral("Applications Folder");
    case InstallerSource::downloads:
        return QStringLiteral("Downloads Folder");
    case InstallerSource::other:
        return QStringLiteral("Other Locations");
    }
    return QString();
}

template <> std::optional<InstallerSource> fromRawValue<InstallerSource>(const QString &raw)
{
    for (InstallerSource source : allCases<InstallerSource>()) {
        if (rawValue(source) == raw)
            return source;
    }
    return std::nullopt;
}

template <> QList<InstallerSource> allCases<InstallerSource>()
{
    return {InstallerSource::applications, InstallerSource::downloads, InstallerSource::other};
}

size_t qHash(InstallerSource source, size_t seed) noexcept
{
    return qHash(rawValue(source), seed);
}
