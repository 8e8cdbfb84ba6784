// The `macsim` verbs that change a test world: drives, installers, images,
// the password, the machine's facts and injected failures.
#include "DiskutilWrite.h"
#include "QemuImg.h"
#include "Tools.h"
#include "World.h"

#include "Platform/AppleServers.h"
#include "Platform/Plist.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <unistd.h>

namespace macsim {

QString addDisk(const World &world, State &state, const DiskSpec &wanted, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return QString();
    };
    const bool gpt = wanted.scheme == QLatin1String("gpt");
    const bool mbr = wanted.scheme == QLatin1String("mbr");
    if (!gpt && !mbr && wanted.scheme != QLatin1String("none"))
        return fail(QStringLiteral("unknown partition scheme %1 (gpt, mbr or none)").arg(wanted.scheme));
    if (wanted.scheme == QLatin1String("none") && wanted.volumes.size() != 1)
        return fail(QStringLiteral("a drive without a partition map holds exactly one volume"));
    for (const VolumeSpec &v : wanted.volumes) {
        if (!isPartitionFilesystem(v.filesystem) && v.filesystem != QLatin1String("none"))
            return fail(QStringLiteral("unknown file system %1 (hfs, apfs, msdos, exfat, none)").arg(v.filesystem));
        if (v.filesystem == QLatin1String("apfs") && wanted.scheme == QLatin1String("none"))
            return fail(QStringLiteral("an APFS container needs a partition"));
    }

    Disk disk;
    disk.id = state.freeDiskIdentifier();
    disk.size = wanted.size;
    disk.internal = wanted.internal;
    disk.removableMedia = wanted.removableMedia;
    disk.removable = wanted.removableMedia;
    disk.bus = wanted.bus;
    disk.mediaName = wanted.mediaName;
    disk.solidState = true;

    if (wanted.scheme == QLatin1String("none")) {
        const VolumeSpec &v = wanted.volumes.first();
        disk.scheme = v.filesystem == QLatin1String("none") ? QString() : partitionContent(v.filesystem, false);
        if (v.filesystem != QLatin1String("none"))
            disk.volume = newVolume(world, state, disk.id, v.name, v.filesystem, v.mounted);
        state.disks.append(disk);
        return disk.id;
    }

    disk.scheme = gpt ? QStringLiteral("GUID_partition_scheme") : QStringLiteral("FDisk_partition_scheme");
    int number = 1;
    qint64 left = wanted.size - kMapOverhead;
    if (gpt) {
        disk.partitions.append(efiPartition(disk.id + QStringLiteral("s1")));
        left -= kEfiSize;
        ++number;
    }
    int unsized = 0;
    for (const VolumeSpec &v : wanted.volumes) {
        if (v.size > 0)
            left -= v.size;
        else
            ++unsized;
    }
    if (left < 0)
        return fail(QStringLiteral("the volumes do not fit on the drive"));
    // The disk goes in first so that containers get the identifiers after it.
    state.disks.append(disk);
    for (const VolumeSpec &v : wanted.volumes) {
        Partition p;
        p.id = disk.id + QStringLiteral("s%1").arg(number++);
        p.size = v.size > 0 ? v.size : left / unsized;
        p.content = v.filesystem == QLatin1String("none") ? QStringLiteral("Microsoft Basic Data") : partitionContent(v.filesystem, gpt);
        p.uuid = newUuid();
        if (v.filesystem == QLatin1String("apfs")) {
            Disk container;
            container.id = state.freeDiskIdentifier();
            container.size = p.size;
            container.internal = wanted.internal;
            container.removableMedia = wanted.removableMedia;
            container.removable = wanted.removableMedia;
            container.bus = wanted.bus;
            container.apfsStore = p.id;
            const QStringList names = v.apfsVolumes.isEmpty() ? QStringList{v.name} : v.apfsVolumes;
            int n = 1;
            for (const QString &name : names)
                container.apfsVolumes.append(newVolume(world, state, container.id + QStringLiteral("s%1").arg(n++), name,
                                                       QStringLiteral("apfs"), v.mounted));
            // In the list at once, so that the next container is numbered after it.
            state.disks.append(container);
        } else if (v.filesystem != QLatin1String("none")) {
            p.volume = newVolume(world, state, p.id, v.name, v.filesystem, v.mounted);
        }
        state.disk(disk.id)->partitions.append(p);
    }
    return disk.id;
}

void printUsage()
{
    err(QStringLiteral(
        "usage: macsim [--root DIR] VERB [ARGUMENTS]\n"
        "  init DIR                       make a fresh simulated Mac in DIR (absent or empty)\n"
        "  add-disk [--size N] [--internal] [--fixed|--removable] [--bus NAME] [--media NAME] [--scheme gpt|mbr|none]\n"
        "           [--volume NAME[:FS[:SIZE[:unmounted]]]]... [--apfs NAME[,NAME...][:SIZE]]...\n"
        "                                 add a drive (external unless --internal, fixed media unless\n"
        "                                 --removable; an NVMe enclosure: --bus PCI-Express); prints its\n"
        "                                 whole-disk identifier\n"
        "  remove-disk DISK               unplug a drive (its containers and volumes go too)\n"
        "  add-installer KIND [FOLDER] [--name NAME]\n"
        "                                 a sample installer (sonoma, catalina, elcapitan, mountainlion);\n"
        "                                 FOLDER defaults to the world's Applications; prints its path\n"
        "  damage-installer BUNDLE modify|remove [FILE] | BUNDLE expire-certificate\n"
        "                                 change or delete a file of a sample installer (FILE relative to the\n"
        "                                 bundle; its product icon by default), or let its signing\n"
        "                                 certificate expire: codesign --verify then fails as it would\n"
        "  make-package PKG [--installer KIND] [--size N] [--signature apple|apple-expired|developer|none]\n"
        "                                 a sample installer package holding installer KIND (sonoma by\n"
        "                                 default), at least N bytes long, signed as Apple's by default\n"
        "  tamper-package PKG             change a sample package's header after signing (pkgutil: invalid)\n"
        "  admin-prompt approve|cancel    how the administrator prompt of osascript answers (approve)\n"
        "  make-image IMAGE [--volume NAME] [--size N] [--format UDZO] [--filesystem HFS+] [--srcfolder DIR]\n"
        "  extract-image IMAGE DIR        write an image's files into DIR\n"
        "  set-password                   the administrator password, read as one line of standard input\n"
        "  sudo-credential SECONDS        sudo holds a cached credential for SECONDS (0: none); meanwhile\n"
        "                                 sudo without -k runs its command without reading a password\n"
        "  set-machine KEY VALUE          model, boardID, target (text); arm64, hypervisor (true/false)\n"
        "  set-servers KEY VALUE [KEY VALUE]...\n"
        "                                 the names the application uses for Apple's servers: catalogServer\n"
        "                                 (an http or https URL such as http://127.0.0.1:8080), contentHosts\n"
        "                                 (host names separated by commas), webDomain, contentDeliveryDomain\n"
        "  make-catalog DIR --base URL [--filler N]\n"
        "                                 a stand-in of Apple's software-update server in DIR: the four\n"
        "                                 catalogs with their products, packages, chunklists, server\n"
        "                                 metadata and distribution files, linked under URL, and N\n"
        "                                 unrelated updates in each catalog\n"
        "  override DEVICE KEY bool|int|string VALUE | DEVICE KEY hide | DEVICE KEY reset\n"
        "                                 change what diskutil info prints for a device\n"
        "  fail [--status N] [--message TEXT] [--containing TEXT] TOOL [ARG...]\n"
        "                                 runs of TOOL whose arguments begin with ARG... (and, with\n"
        "                                 --containing, have an argument containing TEXT) fail\n"
        "  fail --output TEXT [--containing TEXT] TOOL [ARG...]\n"
        "                                 such runs do their work but write TEXT instead of their standard\n"
        "                                 output (their own status is kept)\n"
        "  clear-failures\n"
        "  hold [--after] TOOL [ARG...]   runs of TOOL whose arguments begin with ARG... wait, once recorded\n"
        "                                 (with --after: once done, before they exit), until `release TOOL`;\n"
        "                                 `held TOOL` succeeds while one waits; a last\n"
        "                                 ARG ending in * matches every argument that begins with the rest\n"
        "  qemu-img install|remove [PLACE]\n"
        "                                 put the qemu-img stand-in (this machine's qemu-img on the world's\n"
        "                                 paths) at PLACE: /opt/homebrew/bin (init does when this machine has\n"
        "                                 qemu-img), /usr/local/bin or /opt/local/bin; remove: every place\n"
        "  state                          print the state\n"
        "  calls                          print the recorded tool runs\n"
        "  TOOL ARG...                    run a stand-in (diskutil, hdiutil, sudo, asr, codesign,\n"
        "                                 installer, osascript, mdutil, ditto, createinstallmedia, qemu-img) without\n"
        "                                 recording the run or applying injected failures\n"
        "The world is --root DIR or FERNOLITH_SYSTEM_ROOT. Paths given to these verbs are real paths.\n"));
}

namespace {

std::optional<VolumeSpec> parseVolume(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char(':'));
    VolumeSpec v;
    v.name = fields.value(0);
    if (fields.size() > 1 && !fields[1].isEmpty())
        v.filesystem = fields[1].toLower();
    if (fields.size() > 2 && !fields[2].isEmpty()) {
        const auto size = parseSize(fields[2]);
        if (!size)
            return std::nullopt;
        v.size = *size;
    }
    if (fields.size() > 3) {
        if (fields[3] != QLatin1String("unmounted"))
            return std::nullopt;
        v.mounted = false;
    }
    if (fields.size() > 4 || v.name.isEmpty())
        return std::nullopt;
    return v;
}

int addDiskVerb(const World &world, const QStringList &arguments)
{
    DiskSpec wanted;
    bool busGiven = false, mediaGiven = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        const QString value = arguments.value(i + 1);
        auto needs = [&]() {
            if (i + 1 >= arguments.size()) {
                err(QStringLiteral("macsim add-disk: %1 needs a value\n").arg(a));
                return false;
            }
            ++i;
            return true;
        };
        if (a == QLatin1String("--internal")) {
            wanted.internal = true;
            wanted.removableMedia = false;
        } else if (a == QLatin1String("--fixed")) {
            wanted.removableMedia = false;
        } else if (a == QLatin1String("--removable")) {
            wanted.removableMedia = true;
        } else if (a == QLatin1String("--size")) {
            if (!needs())
                return 1;
            const auto size = parseSize(value);
            if (!size) {
                err(QStringLiteral("macsim add-disk: unreadable size %1\n").arg(value));
                return 1;
            }
            wanted.size = *size;
        } else if (a == QLatin1String("--bus")) {
            if (!needs())
                return 1;
            wanted.bus = value;
            busGiven = true;
        } else if (a == QLatin1String("--media")) {
            if (!needs())
                return 1;
            wanted.mediaName = value;
            mediaGiven = true;
        } else if (a == QLatin1String("--scheme")) {
            if (!needs())
                return 1;
            wanted.scheme = value;
        } else if (a == QLatin1String("--volume")) {
            if (!needs())
                return 1;
            const auto v = parseVolume(value);
            if (!v) {
                err(QStringLiteral("macsim add-disk: unreadable volume %1 (NAME[:FS[:SIZE[:unmounted]]])\n").arg(value));
                return 1;
            }
            wanted.volumes.append(*v);
        } else if (a == QLatin1String("--apfs")) {
            if (!needs())
                return 1;
            VolumeSpec v;
            v.filesystem = QStringLiteral("apfs");
            const QString names = value.section(QLatin1Char(':'), 0, 0);
            const QString size = value.section(QLatin1Char(':'), 1);
            v.apfsVolumes = names.split(QLatin1Char(','), Qt::SkipEmptyParts);
            if (!size.isEmpty()) {
                const auto bytes = parseSize(size);
                if (!bytes) {
                    err(QStringLiteral("macsim add-disk: unreadable size %1\n").arg(size));
                    return 1;
                }
                v.size = *bytes;
            }
            if (v.apfsVolumes.isEmpty()) {
                err(QStringLiteral("macsim add-disk: --apfs needs volume names\n"));
                return 1;
            }
            wanted.volumes.append(v);
        } else {
            err(QStringLiteral("macsim add-disk: unknown option %1\n").arg(a));
            return 1;
        }
    }
    if (wanted.internal && !busGiven)
        wanted.bus = QStringLiteral("PCI-Express");
    if (wanted.internal && !mediaGiven)
        wanted.mediaName = QStringLiteral("Internal SSD");
    QString id, error;
    world.modify([&](State &state) {
        id = addDisk(world, state, wanted, &error);
        return !id.isEmpty();
    });
    if (id.isEmpty()) {
        err(QStringLiteral("macsim add-disk: %1\n").arg(error));
        return 1;
    }
    out(id + QLatin1Char('\n'));
    return 0;
}

int removeDiskVerb(const World &world, const QStringList &arguments)
{
    if (arguments.size() != 1) {
        err(QStringLiteral("usage: macsim remove-disk DISK\n"));
        return 1;
    }
    const QString id = arguments.first();
    bool found = false;
    world.modify([&](State &state) {
        QStringList gone{id};
        // Containers stored on the drive's partitions leave with it.
        for (int changed = 1; changed;) {
            changed = 0;
            for (const Disk &d : state.disks) {
                if (gone.contains(d.id) || d.apfsStore.isEmpty())
                    continue;
                const auto store = state.find(d.apfsStore);
                if (store.disk && gone.contains(store.disk->id)) {
                    gone.append(d.id);
                    changed = 1;
                }
            }
        }
        if (!state.disk(id))
            return false;
        for (const Volume *v : state.volumes()) {
            if (!gone.contains(state.find(v->id).disk->id) || !v->mountPoint.startsWith(QLatin1String("/Volumes/")))
                continue;
            const QFileInfo folder(world.hostPath(v->mountPoint));
            if (folder.isDir() && !folder.isSymLink())
                QDir(folder.filePath()).removeRecursively();
        }
        for (int i = state.disks.size() - 1; i >= 0; --i)
            if (gone.contains(state.disks[i].id))
                state.disks.removeAt(i);
        for (int i = state.images.size() - 1; i >= 0; --i)
            if (gone.contains(state.images[i].disk))
                state.images.removeAt(i);
        found = true;
        return true;
    });
    if (!found) {
        err(QStringLiteral("macsim remove-disk: no disk %1\n").arg(id));
        return 1;
    }
    return 0;
}

int makeImageVerb(const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        printUsage();
        return 1;
    }
    const QString image = arguments.first();
    Image::Header header;
    header.volumeName = QStringLiteral("Untitled");
    qint64 size = 0;
    QString source;
    for (int i = 1; i < arguments.size(); i += 2) {
        const QString &a = arguments[i];
        if (i + 1 >= arguments.size()) {
            err(QStringLiteral("macsim make-image: %1 needs a value\n").arg(a));
            return 1;
        }
        const QString &value = arguments[i + 1];
        if (a == QLatin1String("--volume"))
            header.volumeName = value;
        else if (a == QLatin1String("--format"))
            header.format = value;
        else if (a == QLatin1String("--filesystem"))
            header.filesystem = value;
        else if (a == QLatin1String("--srcfolder"))
            source = value;
        else if (a == QLatin1String("--size")) {
            const auto bytes = parseSize(value);
            if (!bytes) {
                err(QStringLiteral("macsim make-image: unreadable size %1\n").arg(value));
                return 1;
            }
            size = *bytes;
        } else {
            err(QStringLiteral("macsim make-image: unknown option %1\n").arg(a));
            return 1;
        }
    }
    header.capacity = size;
    QString error;
    if (!Image::create(image, header, source, size, &error)) {
        err(QStringLiteral("macsim make-image: %1\n").arg(error));
        return 1;
    }
    return 0;
}

int overrideVerb(const World &world, const QStringList &arguments)
{
    if (arguments.size() < 3) {
        printUsage();
        return 1;
    }
    const QString device = arguments[0], key = arguments[1], type = arguments[2];
    const QString text = arguments.value(3);
    QVariant value;
    if (type == QLatin1String("bool") && arguments.size() == 4)
        value = text == QLatin1String("true") || text == QLatin1String("yes") || text == QLatin1String("1");
    else if (type == QLatin1String("int") && arguments.size() == 4)
        value = text.toLongLong();
    else if (type == QLatin1String("string") && arguments.size() == 4)
        value = text;
    else if (type == QLatin1String("hide") && arguments.size() == 3)
        value = QVariantMap();
    else if (type != QLatin1String("reset") || arguments.size() != 3) {
        printUsage();
        return 1;
    }
    world.modify([&](State &state) {
        QVariantMap keys = state.overrides.value(device).toMap();
        if (value.isValid())
            keys.insert(key, value);
        else
            keys.remove(key);
        state.overrides.insert(device, keys);
        return true;
    });
    return 0;
}

int failVerb(const World &world, const QStringList &arguments)
{
    Failure failure;
    int i = 0;
    for (; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--status"))
            failure.status = arguments[i + 1].toInt();
        else if (arguments[i] == QLatin1String("--message"))
            failure.message = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--containing"))
            failure.containing = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--output")) {
            failure.replacesOutput = true;
            failure.output = arguments[i + 1];
        } else
            break;
    }
    if (i >= arguments.size()) {
        printUsage();
        return 1;
    }
    failure.tool = arguments[i];
    failure.arguments = arguments.mid(i + 1);
    world.modify([&](State &state) {
        state.failures.append(failure);
        return true;
    });
    return 0;
}

int setMachineVerb(const World &world, const QStringList &arguments)
{
    static const QStringList texts = {QStringLiteral("model"), QStringLiteral("boardID"), QStringLiteral("target")};
    static const QStringList flags = {QStringLiteral("arm64"), QStringLiteral("hypervisor")};
    if (arguments.size() != 2 || (!texts.contains(arguments[0]) && !flags.contains(arguments[0]))) {
        printUsage();
        return 1;
    }
    const QString path = world.stateDirectory() + QStringLiteral("/machine.plist");
    QVariantMap machine = Plist::readFile(path).value_or(QVariantMap()).toMap();
    if (flags.contains(arguments[0]))
        machine.insert(arguments[0], arguments[1] == QLatin1String("true") || arguments[1] == QLatin1String("yes")
                                         || arguments[1] == QLatin1String("1"));
    else
        machine.insert(arguments[0], arguments[1]);
    return Plist::writeFile(path, machine) ? 0 : 1;
}

int setServersVerb(const World &world, const QStringList &arguments)
{
    static const QStringList keys = {QStringLiteral("catalogServer"), QStringLiteral("contentHosts"),
                                     QStringLiteral("webDomain"), QStringLiteral("contentDeliveryDomain")};
    if (arguments.isEmpty() || arguments.size() % 2 != 0) {
        printUsage();
        return 1;
    }
    const QString path = AppleServers::simulatedFile(world.root());
    QVariantMap servers = Plist::readFile(path).value_or(QVariantMap()).toMap();
    for (int i = 0; i < arguments.size(); i += 2) {
        const QString &key = arguments[i];
        const QString &value = arguments[i + 1];
        if (!keys.contains(key)) {
            err(QStringLiteral("macsim set-servers: unknown key %1\n").arg(key));
            return 1;
        }
        if (key == QLatin1String("contentHosts")) {
            servers.insert(key, value.split(QLatin1Char(','), Qt::SkipEmptyParts));
            continue;
        }
        if (key == QLatin1String("catalogServer")) {
            const QUrl url(value, QUrl::StrictMode);
            const QString scheme = url.scheme().toLower();
            if (!url.isValid() || url.host().isEmpty()
                || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
                err(QStringLiteral("macsim set-servers: %1 is no http or https URL with a host\n").arg(value));
                return 1;
            }
        } else if (value.trimmed().isEmpty()) {
            err(QStringLiteral("macsim set-servers: %1 needs a name\n").arg(key));
            return 1;
        }
        servers.insert(key, value);
    }
    return Plist::writeFile(path, servers) ? 0 : 1;
}

int setPasswordVerb(const World &world)
{
    QByteArray line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        line.append(c);
    const QString password = QString::fromUtf8(line);
    world.modify([&](State &state) {
        state.password = password;
        return true;
    });
    return 0;
}

int damageInstallerVerb(const World &world, const QStringList &arguments)
{
    const QString action = arguments.value(1);
    const bool fileAction = action == QLatin1String("modify") || action == QLatin1String("remove");
    if (!(fileAction && arguments.size() <= 3) && !(action == QLatin1String("expire-certificate") && arguments.size() == 2)) {
        printUsage();
        return 1;
    }
    const QString bundle = world.hostPath(arguments[0]);
    if (!QFileInfo(bundle + QStringLiteral("/Contents")).isDir()) {
        err(QStringLiteral("macsim damage-installer: %1 is no application bundle\n").arg(arguments[0]));
        return 1;
    }
    QString error;
    if (action == QLatin1String("expire-certificate")) {
        if (!setCertificateExpired(bundle, true, &error)) {
            err(QStringLiteral("macsim damage-installer: %1\n").arg(error));
            return 1;
        }
        return 0;
    }
    const QString relative = arguments.size() == 3 ? arguments[2] : QStringLiteral("Contents/Resources/ProductPageIcon.icns");
    const QString file = QDir::cleanPath(bundle + QLatin1Char('/') + relative);
    if (!file.startsWith(bundle + QLatin1Char('/')) || !QFileInfo(file).isFile()) {
        err(QStringLiteral("macsim damage-installer: no file %1 in the bundle\n").arg(relative));
        return 1;
    }
    if (action == QLatin1String("remove")) {
        if (!QFile::remove(file)) {
            err(QStringLiteral("macsim damage-installer: cannot remove %1\n").arg(file));
            return 1;
        }
        return 0;
    }
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append) || f.write("damaged") != 7) {
        err(QStringLiteral("macsim damage-installer: cannot change %1\n").arg(file));
        return 1;
    }
    return 0;
}

} // namespace

int controlMain(const QString &verb, const QStringList &arguments)
{
    if (verb == QLatin1String("make-image"))
        return makeImageVerb(arguments);
    if (verb == QLatin1String("tamper-package"))
        return tamperPackageMain(arguments);
    if (verb == QLatin1String("make-package"))
        return makePackageMain(arguments);
    if (verb == QLatin1String("make-catalog"))
        return makeCatalogMain(arguments);
    if (verb == QLatin1String("extract-image")) {
        QString error;
        if (arguments.size() != 2) {
            printUsage();
            return 1;
        }
        QDir().mkpath(arguments[1]);
        if (!Image::extract(arguments[0], arguments[1], &error)) {
            err(QStringLiteral("macsim extract-image: %1\n").arg(error));
            return 1;
        }
        return 0;
    }

    const auto world = World::locate(programPath());
    if (!world || !QFileInfo::exists(world->stateDirectory() + QStringLiteral("/state.plist"))) {
        err(QStringLiteral("macsim: no simulated Mac (use --root DIR or set FERNOLITH_SYSTEM_ROOT)\n"));
        return 1;
    }
    if (verb == QLatin1String("add-disk"))
        return addDiskVerb(*world, arguments);
    if (verb == QLatin1String("remove-disk"))
        return removeDiskVerb(*world, arguments);
    if (verb == QLatin1String("add-installer")) {
        QStringList rest = arguments;
        QString displayName;
        const qsizetype nameAt = rest.indexOf(QStringLiteral("--name"));
        if (nameAt >= 0) {
            if (nameAt + 1 >= rest.size() || rest[nameAt + 1].isEmpty()) {
                printUsage();
                return 1;
            }
            displayName = rest[nameAt + 1];
            rest.remove(nameAt, 2);
        }
        if (rest.isEmpty() || rest.size() > 2) {
            printUsage();
            return 1;
        }
        QString error;
        const QString folder = rest.size() == 2 ? rest[1] : world->hostPath(QStringLiteral("/Applications"));
        const QString bundle = makeInstaller(rest[0], folder, &error, displayName);
        if (bundle.isEmpty()) {
            err(QStringLiteral("macsim add-installer: %1\n").arg(error));
            return 1;
        }
        out(bundle + QLatin1Char('\n'));
        return 0;
    }
    if (verb == QLatin1String("damage-installer"))
        return damageInstallerVerb(*world, arguments);
    if (verb == QLatin1String("admin-prompt"))
        return adminPromptMain(*world, arguments);
    if (verb == QLatin1String("set-password"))
        return setPasswordVerb(*world);
    if (verb == QLatin1String("sudo-credential")) {
        bool ok = false;
        const qint64 seconds = arguments.size() == 1 ? arguments[0].toLongLong(&ok) : 0;
        if (!ok || seconds < 0) {
            err(QStringLiteral("usage: macsim sudo-credential SECONDS\n"));
            return 1;
        }
        const qint64 until = seconds == 0 ? 0 : QDateTime::currentSecsSinceEpoch() + seconds;
        return world->modify([until](State &state) {
            state.sudoCredentialUntil = until;
            return true;
        }) ? 0 : 1;
    }
    if (verb == QLatin1String("set-machine"))
        return setMachineVerb(*world, arguments);
    if (verb == QLatin1String("set-servers"))
        return setServersVerb(*world, arguments);
    if (verb == QLatin1String("override"))
        return overrideVerb(*world, arguments);
    if (verb == QLatin1String("fail"))
        return failVerb(*world, arguments);
    if (verb == QLatin1String("qemu-img"))
        return qemuImgVerb(*world, arguments);
    if (verb == QLatin1String("hold") || verb == QLatin1String("held") || verb == QLatin1String("release"))
        return holdMain(*world, verb, arguments);
    if (verb == QLatin1String("clear-failures")) {
        world->modify([](State &state) {
            state.failures.clear();
            return true;
        });
        return 0;
    }
    if (verb == QLatin1String("state")) {
        outBytes(Plist::serialize(world->read().toVariant()));
        return 0;
    }
    if (verb == QLatin1String("calls")) {
        QFile f(world->stateDirectory() + QStringLiteral("/calls.jsonl"));
        if (f.open(QIODevice::ReadOnly))
            outBytes(f.readAll());
        return 0;
    }
    err(QStringLiteral("macsim: unknown verb \"%1\"\n").arg(verb));
    printUsage();
    return 1;
}

} // namespace macsim
