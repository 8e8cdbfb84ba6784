#include "support/Processes.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

bool processMentions(const QString &text)
{
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        it.fileName().toInt(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(it.filePath() + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly)
            && QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' ')).contains(text))
            return true;
    }
    return false;
}

bool hasEnded(QProcess &process, int timeoutMs)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}
