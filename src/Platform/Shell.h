#pragma once

#include <QString>
#include <QStringList>

// The only way data enters a shell command line: each argument in single
// quotes, an inner single quote written as '"'"'.
namespace Shell {

QString quote(const QString &argument);
// Quotes each argument and joins them with blanks.
QString join(const QStringList &arguments);

} // namespace Shell
