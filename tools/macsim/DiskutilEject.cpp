// diskutil eject: unmounts every volume of a whole disk and takes the disk
// (and the APFS containers stored on it) out of the system.
#include "Diskutil.h"
#include "Tools.h"
#include "World.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace macsim {

namespace {

// Ejected volumes keep their files: the folder moves to .macsim/ejected so
// that a test or demo can look at what was written.
void unmountFolder(const World &world, const QString &mountPoint, const QString &id)
{
    if (mountPoint.isEmpty() || mountPoint == QLatin1String("/"))
        return;
    const QString host = world.hostPath(mountPoint);
    QFileInfo info(host);
    if (!info.exists() && !info.isSymLink())
        return;
    if (info.isSymLink()) {
        QFile::remove(host);
        return;
    }
    const QString keep = world.stateDirectory() + QStringLiteral("/ejected");
    QDir().mkpath(keep);
    const QString target = keep + QLatin1Char('/') + id + QLatin1Char('-')
        + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!QDir().rename(host, target))
        QDir(host).removeRecursively();
}

} // namespace

int diskutilEject(const World &world, const QStringList &arguments)
{
    if (arguments.size() != 1) {
        err(QStringLiteral("Usage:  diskutil eject MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    const QString device = arguments.first();
    QString ejected;
    QString failure;
    world.modify([&](State &state) {
        const auto id = resolveDevice(world, state, device);
        if (!id) {
            failure = QStringLiteral("Unable to find disk for %1\n").arg(device);
            return false;
        }
        // A container's volume ejects the physical disk that stores it.
        const Disk *disk = state.disk(physicalDiskOf(state, *id));
        if (!disk || disk->internal) {
            failure = QStringLiteral("Unable to eject %1: the disk is internal\n").arg(device);
            return false;
        }
        const QString wholeId = disk->id;
        QStringList gone{wholeId};
        for (const Partition &p : disk->partitions)
            if (const Disk *container = state.containerOn(p.id))
                gone.append(container->id);
        for (const QString &goneId : std::as_const(gone)) {
            const Disk *d = state.disk(goneId);
            if (!d)
                continue;
            if (d->volume)
                unmountFolder(world, d->volume->mountPoint, d->volume->id);
            for (const Partition &p : d->partitions)
                if (p.volume)
                    unmountFolder(world, p.volume->mountPoint, p.volume->id);
            for (const Volume &v : d->apfsVolumes)
                unmountFolder(world, v.mountPoint, v.id);
        }
        state.disks.removeIf([&](const Disk &d) { return gone.contains(d.id); });
        state.images.removeIf([&](const AttachedImage &i) { return gone.contains(i.disk); });
        ejected = wholeId;
        return true;
    });
    if (!failure.isEmpty()) {
        err(failure);
        return 1;
    }
    out(QStringLiteral("Disk %1 ejected\n").arg(ejected));
    return 0;
}

} // namespace macsim
