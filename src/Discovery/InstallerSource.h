#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>

#include <optional>

// Where an installer application was found. The callers that find
// installers decide it; the analysis only keeps it.
enum class InstallerSource { applications, downloads, other };

// "Applications Folder", "Downloads Folder", "Other Locations".
QString rawValue(InstallerSource source);

// Exact, case-sensitive match of a raw value; nothing for any other text.
template <typename E> std::optional<E> fromRawValue(const QString &raw);
template <> std::optional<InstallerSource> fromRawValue<InstallerSource>(const QString &raw);

// Cases in declaration order.
template <typename E> QList<E> allCases();
template <> QList<InstallerSource> allCases<InstallerSource>();

// Hashed by the raw value, as the values are compared.
size_t qHash(InstallerSource source, size_t seed = 0) noexcept;
