#include "Operations/MultiInstallerSizing.h"

#include "Platform/SystemPaths.h"

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>

namespace MultiInstallerSizing {

namespace {

// Made on first use, kept for the life of the process.
QMutex &sizeLock()
{
    static QMutex lock;
    return lock;
}

QHash<QString, qint64> &sizeCache()
{
    static QHash<QString, qint64> cache;
    return cache;
}

// Hidden files and package contents count; links and folders do not.
qint64 allocatedBytes(const QString &bundle)
{
    qint64 total = 0;
    QDirIterator it(bundle, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray item = QFile::encodeName(it.next());
        struct stat info {};
        if (::lstat(item.constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        total += static_cast<qint64>(info.st_blocks) * 512;
    }
    return total;
}

} // namespace

qint64 volumeSize(qint64 diskBytes)
{
    constexpr qint64 step = 10'000'000;
    const qint64 needed = diskBytes + diskBytes / 50 + 2'500'000'000;
    return (needed + step - 1) / step * step;
}

qint64 usedBytes(const QList<qint64> &volumes, bool wholeDrive)
{
    qint64 used = wholeDrive ? kWholeDriveOverhead : 0;
    for (const qint64 volume : volumes)
        used += volume + kPerVolumeOverhead;
    return used;
}

qint64 diskSize(const InstallerApp &installer)
{
    const QString key = installer.url().toLocalFile();
    {
        QMutexLocker locker(&sizeLock());
        const auto found = sizeCache().constFind(key);
        if (found != sizeCache().constEnd())
            return found.value();
    }
    // The walk runs unlocked: two threads measuring the same installer
    // both walk it and store the same figure.
    const qint64 result = std::max(allocatedBytes(SystemPaths::map(key)), installer.size());
    QMutexLocker locker(&sizeLock());
    sizeCache().insert(key, result);
    return result;
}

Layout layout(const QList<InstallerApp> &installers, qint64 capacity, bool wholeDrive)
{
    Layout result;
    for (const InstallerApp &installer : installers)
        result.partitionBytes.append(volumeSize(diskSize(installer)));
    result.usedBytes = usedBytes(result.partitionBytes, wholeDrive);
    result.remainingBytes = capacity - result.usedBytes;
    return result;
}

} // namespace MultiInstallerSizing
