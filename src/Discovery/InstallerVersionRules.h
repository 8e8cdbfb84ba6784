#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// Text helpers shared by the installer version rules and the record's
// derived flags.
namespace InstallerVersionRules {

// A whole text of an optional "+" or "-" and one or more ASCII digits whose
// value fits 64 bits; nothing for anything else (blanks, letters, overflow).
std::optional<qint64> decimalInteger(QStringView text);

// The "."-separated components with the empty ones dropped.
QStringList nonEmptyComponents(const QString &version);

// The second of nonEmptyComponents() when it is a decimal integer.
std::optional<qint64> minorNumber(const QString &version);

} // namespace InstallerVersionRules
