// diskutil eraseDisk and rename, and what the other writing stand-ins
// share with them: their pace, the administrator check, erasing a volume.
#include "DiskutilWrite.h"

#include "Diskutil.h"
#include "Tools.h"
#include "World.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

namespace macsim {

namespace {

// Maps the internal file system key to the label printed in eraseDisk's "Formatting" line. Any key
// other than msdos or exfat, including hfs, prints as the journaled Mac OS Extended label.
QString filesystemLabel(const QString &filesystem)
{
    if (filesystem == QLatin1String("msdos"))
        return QStringLiteral("MS-DOS (FAT32)");
    if (filesystem == QLatin1String("exfat"))
        return QStringLiteral("ExFAT");
    return QStringLiteral("Mac OS Extended (Journaled)");
}

// An erased or unmounted volume's folder goes away with its files.
void removeMountFolder(const World &world, const QString &mountPoint)
{
    // An empty mount point means the volume is not mounted, so there is no folder to remove. "/"
    // is skipped so the host folder standing for the root volume is never deleted.
    if (mountPoint.isEmpty() || mountPoint == QLatin1String("/"))
        return;
    const QString host = world.hostPath(mountPoint);
    const QFileInfo info(host);
    // A symlinked mount folder loses only the link, and the folder it points to keeps its files. A
    // real directory goes with everything in it.
    if (info.isSymLink())
        QFile::remove(host);
    else if (info.isDir())
        QDir(host).removeRecursively();
}

// Searches the partitions of every disk for the id and returns a pointer into state.disks. The
// pointer is valid only until that list or the disk's partitions change, for example through the
// removeIf in unmountContainer.
Partition *partitionNamed(State &state, const QString &id)
{
    for (Disk &d : state.disks)
        for (Partition &p : d.partitions)
            if (p.id == id)
                return &p;
    return nullptr;
}

// Every container disk stored on one of `disk`'s partitions.
QStringList containersOn(const State &state, const Disk &disk)
{
    // Collects ids before anything is removed, so callers can unmount them afterwards without
    // walking a list they are changing.
    QStringList ids;
    for (const Partition &p : disk.partitions)
        if (const Disk *c = state.containerOn(p.id))
            ids.append(c->id);
    return ids;
}

// Removes the mount folders of the container's APFS volumes, then drops the container's Disk
// record from state. Disk pointers taken before this call may no longer be valid, so callers look
// disks up again afterwards.
void unmountContainer(const World &world, State &state, const QString &containerId)
{
    if (const Disk *c = state.disk(containerId))
        for (const Volume &v : c->apfsVolumes)
            removeMountFolder(world, v.mountPoint);
    state.disks.removeIf([&](const Disk &d) { return d.id == containerId; });
}

} // namespace

// The length of one pacing step. MACSIM_STEP_MS overrides it, and 0 runs with no delay. A missing,
// non-numeric or negative value falls back to 150 ms.
int stepMilliseconds()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("MACSIM_STEP_MS", &ok);
    return ok && value >= 0 ? value : 150;
}

// Sleeps for steps times one step. With MACSIM_STEP_MS unset, pause(2) sleeps 300 ms. A total of
// zero or less does not sleep.
void pause(int steps)
{
    const int ms = stepMilliseconds() * steps;
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
}

bool runsAsAdministrator()
{
    // Not the user id: tests and demos often run as root, and the simulated
    // Mac's administrator is whoever passed its sudo.
    return !qgetenv("SUDO_UID").isEmpty();
}

// A folder counts as taken if any volume in state records it as its mount point, or if anything
// exists at its host path. For example, if "/Volumes/Data" and "/Volumes/Data 1" are taken, the
// result is "/Volumes/Data 2". An empty name uses "Untitled".
QString freeVolumeFolder(const World &world, const State &state, const QString &name)
{
    const QString base = QStringLiteral("/Volumes/") + (name.isEmpty() ? QStringLiteral("Untitled") : name);
    auto taken = [&](const QString &mac) {
        for (const Volume *v : state.volumes())
            if (v->mountPoint == mac)
                return true;
        const QFileInfo info(world.hostPath(mac));
        // isSymLink is checked too because exists() follows links and returns false for a link
        // whose target is gone.
        return info.exists() || info.isSymLink();
    };
    QString candidate = base;
    for (int n = 1; taken(candidate); ++n)
        candidate = base + QLatin1Char(' ') + QString::number(n);
    return candidate;
}

// Builds a volume record with a fresh uuid. When mounted is set, it picks a free folder and
// creates it on the host at once.
Volume newVolume(const World &world, const State &state, const QString &id, const QString &name,
                 const QString &filesystem, bool mounted)
{
    Volume v;
    v.id = id;
    v.name = name;
    v.filesystem = filesystem;
    v.uuid = newUuid();
    if (mounted) {
        v.mountPoint = freeVolumeFolder(world, state, name);
        QDir().mkpath(world.hostPath(v.mountPoint));
    }
    return v;
}

qint64 treeBytes(const QString &hostFolder)
{
    return World::usedBytes(hostFolder);
}

// All checks and changes happen inside one world.modify. There are three outcomes. A volume in an
// APFS container removes the container, and the container's store partition takes the new file
// system. A partition's volume is reformatted in place. A volume lying directly on a disk is
// replaced. On failure it returns nullopt and writes the reason to *error when error is given.
std::optional<ErasedVolume> eraseVolume(const World &world, const QString &device, const QString &name,
                                        const QString &filesystem, QString *error)
{
    std::optional<ErasedVolume> erased;
    QString why;
    // A Mac's erase is the system's, whole even when the tool that asked is
    // killed: the new folder is made only once the record names it, so no
    // moment leaves a folder that a detach would not find.
    auto unmadeVolume = [&](const State &state, const QString &id) {
        // Passing false keeps newVolume from creating the folder. The free folder name is then
        // recorded by hand and created at the end of the erase, after the record holds it.
        Volume v = newVolume(world, state, id, name, filesystem, false);
        v.mountPoint = freeVolumeFolder(world, state, name);
        return v;
    };
    world.modify([&](State &state) {
        const auto id = resolveDevice(world, state, device);
        if (!id) {
            why = QStringLiteral("Unable to find disk for %1").arg(device);
            return false;
        }
        const State::Found found = state.find(*id);
        // Only a mounted volume can be erased. An id with no volume, or with an unmounted one,
        // fails.
        if (!found.volume || found.volume->mountPoint.isEmpty()) {
            why = QStringLiteral("%1 is not a mounted volume").arg(device);
            return false;
        }
        // Refuses anything on the system disk, with the error a Mac shows when a disk can't be
        // unmounted.
        if (physicalDiskOf(state, *id) == systemDisk(state)) {
            why = QStringLiteral("Error: -69888: Couldn't unmount disk");
            return false;
        }
        const Disk *disk = found.disk;
        if (!disk->apfsStore.isEmpty()) {
            // The container goes; its physical store takes the new file system.
            const QString store = disk->apfsStore;
            unmountContainer(world, state, disk->id);
            Partition *p = partitionNamed(state, store);
            if (!p) {
                why = QStringLiteral("Unable to find disk for %1").arg(store);
                return false;
            }
            // The second argument tells partitionContent whether the map is GUID. The store of an
            // APFS container is always passed true here.
            p->content = partitionContent(filesystem, true);
            p->volume = unmadeVolume(state, store);
            erased = ErasedVolume{store, p->volume->mountPoint};
            return true;
        }
        const QString oldMount = found.volume->mountPoint;
        // The old folder is removed and the record's mount point is cleared before a new folder is
        // chosen, so an erase that keeps the same name can reuse the same folder.
        removeMountFolder(world, oldMount);
        if (Partition *p = partitionNamed(state, *id)) {
            p->volume->mountPoint.clear();
            p->content = partitionContent(filesystem, state.disk(disk->id)->scheme == QLatin1String("GUID_partition_scheme"));
            p->volume = unmadeVolume(state, *id);
            erased = ErasedVolume{*id, p->volume->mountPoint};
            return true;
        }
        // No partition has this id, so the volume sits directly on the whole disk.
        Disk *whole = state.disk(disk->id);
        whole->volume->mountPoint.clear();
        whole->volume = unmadeVolume(state, whole->id);
        erased = ErasedVolume{whole->id, whole->volume->mountPoint};
        return true;
    });
    // erased is set only when modify succeeded, so the folder is created only for a committed
    // erase.
    if (erased)
        QDir().mkpath(world.hostPath(erased->mountPoint));
    if (!erased && error)
        *error = why;
    return erased;
}

// Arguments are format, name, an optional scheme, and the device, for example "JHFS+ Data
// /dev/disk2", which gives hfs on GPT.
int diskutilEraseDisk(const World &world, const QStringList &arguments)
{
    const QString usage = QStringLiteral(
        "Usage:  diskutil eraseDisk format name [APM[Format]|MBR[Format]|GPT[Format]]\n"
        "        MountPoint|DiskIdentifier|DeviceNode\n");
    if (arguments.size() != 3 && arguments.size() != 4) {
        err(usage);
        return 1;
    }
    const QString format = arguments[0];
    const QString name = arguments[1];
    // The scheme defaults to GPT when there are three arguments. A given scheme is uppercased, and
    // only exactly GPT, MBR or APM pass the check below.
    const QString scheme = arguments.size() == 4 ? arguments[2].toUpper() : QStringLiteral("GPT");
    const QString device = arguments.last();
    QString filesystem;
    const QString f = format.toUpper();
    // Format names are matched case-insensitively, so "jhfs+" and "ExFAT" are accepted.
    if (f == QLatin1String("JHFS+") || f == QLatin1String("HFS+") || f == QLatin1String("JHFSX"))
        filesystem = QStringLiteral("hfs");
    else if (f == QLatin1String("MS-DOS") || f == QLatin1String("FAT32") || f == QLatin1String("MS-DOS FAT32"))
        filesystem = QStringLiteral("msdos");
    else if (f == QLatin1String("EXFAT"))
        filesystem = QStringLiteral("exfat");
    else {
        err(QStringLiteral("%1 does not appear to be a valid file system format\n").arg(format));
        return 1;
    }
    if (scheme != QLatin1String("GPT") && scheme != QLatin1String("MBR") && scheme != QLatin1String("APM")) {
        err(usage);
        return 1;
    }

    QString target;
    QString failure;
    QString newId;
    qint64 volumeSize = 0;
    world.modify([&](State &state) {
        const auto id = resolveDevice(world, state, device);
        if (!id) {
            failure = QStringLiteral("Could not find disk: %1\n").arg(device);
            return false;
        }
        // The whole physical disk is erased even when device names a partition or volume on it.
        target = physicalDiskOf(state, *id);
        // These two lines print before the system disk check, so a refused erase still shows them.
        out(QStringLiteral("Started erase on %1\n").arg(target));
        out(QStringLiteral("Unmounting disk\n"));
        if (target == systemDisk(state)) {
            failure = QStringLiteral("Error: -69888: Couldn't unmount disk\n");
            return false;
        }
        Disk *disk = state.disk(target);
        if (!disk) {
            failure = QStringLiteral("Could not find disk: %1\n").arg(device);
            return false;
        }
        // Containers stored on the disk go first. The disk is then looked up again because their
        // removal may move records within state.disks.
        for (const QString &container : containersOn(state, *disk))
            unmountContainer(world, state, container);
        disk = state.disk(target);
        if (disk->volume)
            removeMountFolder(world, disk->volume->mountPoint);
        for (const Partition &p : disk->partitions)
            if (p.volume)
                removeMountFolder(world, p.volume->mountPoint);
        disk->volume.reset();
        disk->partitions.clear();
        // APM is treated like GPT here; only MBR gives the FDisk scheme.
        const bool gpt = scheme != QLatin1String("MBR");
        disk->scheme = gpt ? QStringLiteral("GUID_partition_scheme") : QStringLiteral("FDisk_partition_scheme");
        // On GPT, disk2 gets an EFI partition disk2s1 and a data partition disk2s2 of size minus
        // kMapOverhead minus kEfiSize. On MBR, the single data partition is disk2s1 of size minus
        // kMapOverhead.
        qint64 left = disk->size - kMapOverhead;
        int number = 1;
        if (gpt) {
            disk->partitions.append(efiPartition(target + QStringLiteral("s1")));
            left -= kEfiSize;
            ++number;
        }
        Partition p;
        p.id = target + QStringLiteral("s%1").arg(number);
        p.size = left;
        p.content = partitionContent(filesystem, gpt);
        p.uuid = newUuid();
        disk->partitions.append(p);
        Volume v = newVolume(world, state, p.id, name, filesystem);
        // The old folders were removed above, so the new volume can reuse its former folder name.
        state.disk(target)->partitions.last().volume = v;
        newId = p.id;
        volumeSize = p.size;
        return true;
    });
    if (!failure.isEmpty()) {
        err(failure);
        return 1;
    }
    // The progress lines are paced only after the state is already written.
    pause();
    out(QStringLiteral("Creating the partition map\n"));
    pause();
    out(QStringLiteral("Waiting for partitions to activate\n"));
    out(QStringLiteral("Formatting %1 as %2 with name %3\n").arg(newId, filesystemLabel(filesystem), name));
    pause();
    // The journal line appears only for hfs, with the partition size in human-readable form.
    if (filesystem == QLatin1String("hfs"))
        out(QStringLiteral("Initialized /dev/r%1 as a %2 case-insensitive HFS Plus volume with a 8192k journal\n")
                .arg(newId, humanSize(volumeSize)));
    out(QStringLiteral("Mounting disk\n"));
    out(QStringLiteral("Finished erase on %1\n").arg(target));
    return 0;
}

// Arguments are the device and the new name.
int diskutilRename(const World &world, const QStringList &arguments)
{
    if (arguments.size() != 2) {
        err(QStringLiteral("Usage:  diskutil rename[Volume] MountPoint|DiskIdentifier|DeviceNode newName\n"));
        return 1;
    }
    const QString device = arguments[0];
    const QString name = arguments[1];
    QString failure;
    QString renamed;
    world.modify([&](State &state) {
        const auto id = resolveDevice(world, state, device);
        // A device that does not resolve gets an empty Found, so it fails with the same message as
        // an id that has no volume.
        const State::Found found = id ? state.find(*id) : State::Found{};
        if (!found.volume) {
            failure = QStringLiteral("Unable to find disk for %1\n").arg(device);
            return false;
        }
        renamed = *id;
        // The volume itself, reached through its disk so that it can change.
        Volume *volume = nullptr;
        // found.volume is read-only, so the volume is searched for again to get a pointer that can
        // be changed. The loop does not stop early, so it checks whole-disk, partition and APFS
        // volumes on every disk.
        for (Disk &d : state.disks) {
            if (d.volume && d.volume->id == *id)
                volume = &*d.volume;
            for (Partition &p : d.partitions)
                if (p.volume && p.volume->id == *id)
                    volume = &*p.volume;
            for (Volume &v : d.apfsVolumes)
                if (v.id == *id)
                    volume = &v;
        }
        const QString oldMount = volume->mountPoint;
        volume->name = name;
        // Unmounted volumes and the root volume only change their name; no folder moves.
        if (oldMount.isEmpty() || oldMount == QLatin1String("/"))
            return true;
        // A mounted volume moves to a folder of its new name, as on a Mac.
        volume->mountPoint.clear();
        const QString newMount = freeVolumeFolder(world, state, name);
        if (!QDir().rename(world.hostPath(oldMount), world.hostPath(newMount))) {
            // When the host rename fails, the old mount point is restored and modify is told to
            // fail.
            volume->mountPoint = oldMount;
            failure = QStringLiteral("Unable to rename %1\n").arg(device);
            return false;
        }
        volume->mountPoint = newMount;
        return true;
    });
    if (!failure.isEmpty()) {
        err(failure);
        return 1;
    }
    // The message names the resolved id, not the device text the user typed.
    out(QStringLiteral("Volume on %1 renamed to %2\n").arg(renamed, name));
    return 0;
}

} // namespace macsim
