#include "Platform/Shell.h"

namespace Shell {

QString quote(const QString &argument)
{
    QString escaped = argument;
    escaped.replace(QLatin1String("'"), QLatin1String("'\"'\"'"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

QString join(const QStringList &arguments)
{
    QStringList quoted;
    quoted.reserve(arguments.size());
    for (const QString &a : arguments)
        quoted.append(quote(a));
    return quoted.join(QLatin1Char(' '));
}

} // namespace Shell
