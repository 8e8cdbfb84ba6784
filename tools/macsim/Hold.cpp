// `macsim hold [--after] TOOL [ARG...]`, `macsim held TOOL` and `macsim
// release TOOL`: a test stops a stand-in for as long as it needs, so that
// something else (a cancel) happens while the run is under way; with
// --after, once its work is done and before it exits.
//
// A hold is the file .macsim/holds/TOOL, one argument of the prefix per
// line. A recorded run of TOOL whose arguments begin with that prefix writes
// .macsim/holds/TOOL.held and waits while the hold exists; it then goes on
// as it would have.
#include "Tools.h"
#include "World.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace macsim {

namespace {

QString holdsFolder(const World &world)
{
    return world.stateDirectory() + QStringLiteral("/holds");
}

bool plainToolName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
           && name != QLatin1String("..");
}

} // namespace

void waitWhileHeld(const World &world, const QString &tool, const QStringList &arguments, bool afterRun)
{
    const QString hold = holdsFolder(world) + QLatin1Char('/') + tool;
    if (QFileInfo::exists(hold + QStringLiteral(".after")) != afterRun)
        return;
    QFile file(hold);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QStringList prefix = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    file.close();
    if (!prefix.isEmpty() && prefix.last().isEmpty())
        prefix.removeLast();
    if (prefix.size() > arguments.size())
        return;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        // A last word ending in "*" stands for every argument it begins.
        const bool pattern = i == prefix.size() - 1 && prefix[i].endsWith(QLatin1Char('*'));
        if (pattern ? !arguments[i].startsWith(prefix[i].chopped(1)) : arguments[i] != prefix[i])
            return;
    }
    QFile held(hold + QStringLiteral(".held"));
    if (held.open(QIODevice::WriteOnly | QIODevice::Truncate))
        held.close();
    while (QFileInfo::exists(hold))
        QThread::msleep(20);
    QFile::remove(held.fileName());
}

int holdMain(const World &world, const QString &verb, const QStringList &arguments)
{
    QStringList words = arguments;
    const bool after = verb == QLatin1String("hold") && words.value(0) == QLatin1String("--after");
    if (after)
        words.removeFirst();
    if (words.isEmpty() || !plainToolName(words.first())
        || (verb != QLatin1String("hold") && words.size() != 1)) {
        err(QStringLiteral("usage: macsim hold [--after] TOOL [ARG...] | held TOOL | release TOOL\n"));
        return 1;
    }
    const QString hold = holdsFolder(world) + QLatin1Char('/') + words.first();
    if (verb == QLatin1String("held"))
        return QFileInfo::exists(hold + QStringLiteral(".held")) ? 0 : 1;
    if (verb == QLatin1String("release")) {
        QFile::remove(hold);
        QFile::remove(hold + QStringLiteral(".after"));
        return 0;
    }
    QDir().mkpath(holdsFolder(world));
    QFile::remove(hold + QStringLiteral(".held"));
    QFile::remove(hold + QStringLiteral(".after"));
    if (after) {
        QFile marker(hold + QStringLiteral(".after"));
        if (!marker.open(QIODevice::WriteOnly)) {
            err(QStringLiteral("macsim hold: cannot write %1\n").arg(marker.fileName()));
            return 1;
        }
    }
    QFile file(hold);
    QByteArray text;
    for (const QString &argument : words.mid(1))
        text += argument.toUtf8() + '\n';
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        err(QStringLiteral("macsim hold: cannot write %1\n").arg(hold));
        return 1;
    }
    return 0;
}

} // namespace macsim
