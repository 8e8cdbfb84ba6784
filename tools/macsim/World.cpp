#include "World.h"

#include "Platform/Plist.h"
#include "Platform/SystemPaths.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace macsim {

// ---------------------------------------------------------------- output

void outBytes(const QByteArray &bytes)
{
    // Flushed at once so that each piece of output reaches stdout before anything the program
    // writes or does after it.
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    fflush(stdout);
}

void out(const QString &text)
{
    outBytes(text.toUtf8());
}

// Writes the text as UTF-8 to stderr and flushes at once, like out().
void err(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    fflush(stderr);
}

// The UUID is upper-case and without braces, e.g. "1B4E28BA-2FA1-11D2-883F-0016D3CCA427".
QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Loops because write() may take fewer bytes than asked. EINTR retries the same write; any other
// error or a zero-byte write gives up silently with part of the bytes written.
void writeAllTo(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// A partition of kEfiSize bytes, with content "EFI" and a volume of its own named EFI in the msdos
// filesystem. The partition and its volume each get a fresh UUID.
Partition efiPartition(const QString &id)
{
    Partition efi;
    efi.id = id;
    efi.size = kEfiSize;
    efi.content = QStringLiteral("EFI");
    efi.uuid = newUuid();
    efi.volume = Volume{id, QStringLiteral("EFI"), QString(), QStringLiteral("msdos"), newUuid(), QString()};
    return efi;
}

// Only these four filesystems give a volume on a partition, so "none" or any other name gives
// false.
bool isPartitionFilesystem(const QString &filesystem)
{
    for (const char *known : {"apfs", "hfs", "msdos", "exfat"})
        if (filesystem == QLatin1String(known))
            return true;
    return false;
}

// Maps a filesystem to the partition content name, which depends on the partition map. For
// example, msdos gives "Microsoft Basic Data" on GPT and "DOS_FAT_32" otherwise, and exfat gives
// "Windows_NTFS" on a non-GPT map. Anything that is not apfs, msdos or exfat, hfs included, falls
// back to Apple_HFS.
QString partitionContent(const QString &filesystem, bool gpt)
{
    if (filesystem == QLatin1String("apfs"))
        return QStringLiteral("Apple_APFS");
    if (filesystem == QLatin1String("msdos"))
        return gpt ? QStringLiteral("Microsoft Basic Data") : QStringLiteral("DOS_FAT_32");
    if (filesystem == QLatin1String("exfat"))
        return gpt ? QStringLiteral("Microsoft Basic Data") : QStringLiteral("Windows_NTFS");
    return QStringLiteral("Apple_HFS");
}

// Uses decimal units, dividing by 1000 up to TB at most. For example, 1,500,000 gives "1.5 MB" and
// 999 gives "999 B". Plain bytes are shown without a decimal place and every larger unit with one.
QString humanSize(qint64 bytes)
{
    const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1000.0 && u < 4) {
        v /= 1000.0;
        ++u;
    }
    return QStringLiteral("%1 %2").arg(v, 0, 'f', u == 0 ? 0 : 1).arg(QLatin1String(units[u]));
}

// Reads a decimal size with an optional K, M, G or T (any case) and an optional B. For example,
// "2.5G" gives 2,500,000,000 and "512" gives 512. Text that does not match gives nullopt, and the
// result is truncated toward zero.
std::optional<qint64> parseSize(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*([0-9]+(?:\\.[0-9]+)?)\\s*([kmgtKMGT]?)[bB]?\\s*$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    double value = match.captured(1).toDouble();
    const QString unit = match.captured(2).toUpper();
    const QString units = QStringLiteral("KMGT");
    if (!unit.isEmpty()) {
        // The unit's position in "KMGT" sets how many times to multiply by 1000: K multiplies once
        // and T four times.
        for (int i = 0; i <= units.indexOf(unit); ++i)
            value *= 1000.0;
    }
    return static_cast<qint64>(value);
}

// ---------------------------------------------------------------- state

namespace {

// The keys written here are the ones volumeFromMap reads back, so the two must be changed
// together.
QVariantMap volumeToMap(const Volume &v)
{
    return {{QStringLiteral("id"), v.id},
            {QStringLiteral("name"), v.name},
            {QStringLiteral("mountPoint"), v.mountPoint},
            {QStringLiteral("filesystem"), v.filesystem},
            {QStringLiteral("uuid"), v.uuid},
            {QStringLiteral("role"), v.role}};
}

Volume volumeFromMap(const QVariantMap &m)
{
    Volume v;
    v.id = m.value(QStringLiteral("id")).toString();
    v.name = m.value(QStringLiteral("name")).toString();
    v.mountPoint = m.value(QStringLiteral("mountPoint")).toString();
    v.filesystem = m.value(QStringLiteral("filesystem")).toString();
    v.uuid = m.value(QStringLiteral("uuid")).toString();
    v.role = m.value(QStringLiteral("role")).toString();
    return v;
}

} // namespace

// Builds the plist tree that World::write stores. The keys mirror those read by fromVariant, and a
// volume is written only when the disk or partition has one.
QVariant State::toVariant() const
{
    QVariantList diskList;
    for (const Disk &d : disks) {
        QVariantMap m{{QStringLiteral("id"), d.id},
                      {QStringLiteral("size"), d.size},
                      {QStringLiteral("internal"), d.internal},
                      {QStringLiteral("removableMedia"), d.removableMedia},
                      {QStringLiteral("removable"), d.removable},
                      {QStringLiteral("bus"), d.bus},
                      {QStringLiteral("mediaName"), d.mediaName},
                      {QStringLiteral("solidState"), d.solidState},
                      {QStringLiteral("scheme"), d.scheme},
                      {QStringLiteral("apfsStore"), d.apfsStore},
                      {QStringLiteral("imagePath"), d.imagePath}};
        QVariantList parts;
        for (const Partition &p : d.partitions) {
            QVariantMap pm{{QStringLiteral("id"), p.id},
                           {QStringLiteral("size"), p.size},
                           {QStringLiteral("content"), p.content},
                           {QStringLiteral("uuid"), p.uuid}};
            // An absent "volume" key stands for a partition without a volume, and fromVariant
            // tests for the key's presence.
            if (p.volume)
                pm.insert(QStringLiteral("volume"), volumeToMap(*p.volume));
            parts.append(pm);
        }
        m.insert(QStringLiteral("partitions"), parts);
        if (d.volume)
            m.insert(QStringLiteral("volume"), volumeToMap(*d.volume));
        QVariantList apfs;
        for (const Volume &v : d.apfsVolumes)
            apfs.append(volumeToMap(v));
        m.insert(QStringLiteral("apfsVolumes"), apfs);
        diskList.append(m);
    }
    QVariantList imageList;
    for (const AttachedImage &i : images)
        imageList.append(QVariantMap{{QStringLiteral("imagePath"), i.imagePath},
                                     {QStringLiteral("disk"), i.disk},
                                     {QStringLiteral("format"), i.format},
                                     {QStringLiteral("writable"), i.writable},
                                     {QStringLiteral("volume"), i.volume},
                                     {QStringLiteral("ownsFolder"), i.ownsFolder}});
    QVariantList failureList;
    for (const Failure &f : failures)
        failureList.append(QVariantMap{{QStringLiteral("tool"), f.tool},
                                       {QStringLiteral("arguments"), f.arguments},
                                       {QStringLiteral("status"), f.status},
                                       {QStringLiteral("message"), f.message},
                                       {QStringLiteral("containing"), f.containing},
                                       {QStringLiteral("replacesOutput"), f.replacesOutput},
                                       {QStringLiteral("output"), f.output}});
    return QVariantMap{{QStringLiteral("password"), password},
                       {QStringLiteral("disks"), diskList},
                       {QStringLiteral("images"), imageList},
                       {QStringLiteral("overrides"), overrides},
                       {QStringLiteral("failures"), failureList},
                       {QStringLiteral("sudoCredentialUntil"), sudoCredentialUntil}};
}

// Rebuilds a State from the tree made by toVariant. A missing key gives an empty or zero value, so
// a missing or empty plist gives an empty State.
State State::fromVariant(const QVariant &value)
{
    const QVariantMap m = value.toMap();
    State s;
    s.password = m.value(QStringLiteral("password")).toString();
    s.sudoCredentialUntil = m.value(QStringLiteral("sudoCredentialUntil")).toLongLong();
    for (const QVariant &dv : m.value(QStringLiteral("disks")).toList()) {
        const QVariantMap dm = dv.toMap();
        Disk d;
        d.id = dm.value(QStringLiteral("id")).toString();
        d.size = dm.value(QStringLiteral("size")).toLongLong();
        d.internal = dm.value(QStringLiteral("internal")).toBool();
        d.removableMedia = dm.value(QStringLiteral("removableMedia")).toBool();
        d.removable = dm.value(QStringLiteral("removable")).toBool();
        d.bus = dm.value(QStringLiteral("bus")).toString();
        d.mediaName = dm.value(QStringLiteral("mediaName")).toString();
        d.solidState = dm.value(QStringLiteral("solidState")).toBool();
        d.scheme = dm.value(QStringLiteral("scheme")).toString();
        d.apfsStore = dm.value(QStringLiteral("apfsStore")).toString();
        d.imagePath = dm.value(QStringLiteral("imagePath")).toString();
        for (const QVariant &pv : dm.value(QStringLiteral("partitions")).toList()) {
            const QVariantMap pm = pv.toMap();
            Partition p;
            p.id = pm.value(QStringLiteral("id")).toString();
            p.size = pm.value(QStringLiteral("size")).toLongLong();
            p.content = pm.value(QStringLiteral("content")).toString();
            p.uuid = pm.value(QStringLiteral("uuid")).toString();
            if (pm.contains(QStringLiteral("volume")))
                p.volume = volumeFromMap(pm.value(QStringLiteral("volume")).toMap());
            d.partitions.append(p);
        }
        if (dm.contains(QStringLiteral("volume")))
            d.volume = volumeFromMap(dm.value(QStringLiteral("volume")).toMap());
        for (const QVariant &vv : dm.value(QStringLiteral("apfsVolumes")).toList())
            d.apfsVolumes.append(volumeFromMap(vv.toMap()));
        s.disks.append(d);
    }
    for (const QVariant &iv : m.value(QStringLiteral("images")).toList()) {
        const QVariantMap im = iv.toMap();
        AttachedImage i;
        i.imagePath = im.value(QStringLiteral("imagePath")).toString();
        i.disk = im.value(QStringLiteral("disk")).toString();
        i.format = im.value(QStringLiteral("format")).toString();
        i.writable = im.value(QStringLiteral("writable")).toBool();
        i.volume = im.value(QStringLiteral("volume")).toString();
        // An image record without the key counts as owning its folder, so records stored without
        // this field read as true.
        i.ownsFolder = im.value(QStringLiteral("ownsFolder"), true).toBool();
        s.images.append(i);
    }
    s.overrides = m.value(QStringLiteral("overrides")).toMap();
    for (const QVariant &fv : m.value(QStringLiteral("failures")).toList()) {
        const QVariantMap fm = fv.toMap();
        Failure f;
        f.tool = fm.value(QStringLiteral("tool")).toString();
        f.arguments = fm.value(QStringLiteral("arguments")).toStringList();
        f.status = fm.value(QStringLiteral("status")).toInt();
        f.message = fm.value(QStringLiteral("message")).toString();
        f.containing = fm.value(QStringLiteral("containing")).toString();
        f.replacesOutput = fm.value(QStringLiteral("replacesOutput")).toBool();
        f.output = fm.value(QStringLiteral("output")).toString();
        s.failures.append(f);
    }
    return s;
}

// Linear search by whole-disk identifier. The pointer is into `disks` and only stays valid until
// that list changes.
Disk *State::disk(const QString &id)
{
    for (Disk &d : disks)
        if (d.id == id)
            return &d;
    return nullptr;
}

const Disk *State::disk(const QString &id) const
{
    for (const Disk &d : disks)
        if (d.id == id)
            return &d;
    return nullptr;
}

// Gives the lowest number not in use. With disk0 and disk2 present, the result is disk1.
QString State::freeDiskIdentifier() const
{
    for (int n = 0;; ++n) {
        const QString id = QStringLiteral("disk%1").arg(n);
        if (!disk(id))
            return id;
    }
}

// Searches each disk in order and matches, in turn, the disk's own identifier, then its
// partitions, then its APFS volumes. The first match returns with the disk set, plus the partition
// and volume where they exist. No match returns an empty Found.
State::Found State::find(const QString &id) const
{
    Found found;
    for (const Disk &d : disks) {
        if (d.id == id) {
            found.disk = &d;
            if (d.volume)
                found.volume = &*d.volume;
            return found;
        }
        for (const Partition &p : d.partitions) {
            if (p.id == id) {
                found.disk = &d;
                found.partition = &p;
                if (p.volume)
                    found.volume = &*p.volume;
                return found;
            }
        }
        for (const Volume &v : d.apfsVolumes) {
            if (v.id == id) {
                found.disk = &d;
                found.volume = &v;
                return found;
            }
        }
    }
    return found;
}

// Lists every volume in disk order: the whole-disk volume, then the partition volumes, then the
// APFS volumes. The pointers are into this State.
QList<const Volume *> State::volumes() const
{
    QList<const Volume *> list;
    for (const Disk &d : disks) {
        if (d.volume)
            list.append(&*d.volume);
        for (const Partition &p : d.partitions)
            if (p.volume)
                list.append(&*p.volume);
        for (const Volume &v : d.apfsVolumes)
            list.append(&v);
    }
    return list;
}

// Finds the disk whose APFS store is the given partition. An empty argument never matches, even
// though disks with no store have an empty apfsStore.
const Disk *State::containerOn(const QString &storePartition) const
{
    for (const Disk &d : disks)
        if (!storePartition.isEmpty() && d.apfsStore == storePartition)
            return &d;
    return nullptr;
}

// ---------------------------------------------------------------- world

World::World(const QString &root)
    : m_root(QDir::cleanPath(QFileInfo(root).absoluteFilePath()))
{
}

// The root-folder environment variable wins whenever it is set and not empty. Otherwise the world
// is the nearest folder, starting at the program's own folder, that holds `.macsim/state.plist`.
std::optional<World> World::locate(const QString &argv0)
{
    const QByteArray env = qgetenv(SystemPaths::kRootVariable);
    if (!env.isEmpty())
        return World(QString::fromLocal8Bit(env));
    // Without the variable: walk up from where the program was started.
    QString program = argv0;
    // A bare name such as "diskutil" was found through PATH. The first executable file with that
    // name stands in for the program's real location.
    if (!program.contains(QLatin1Char('/'))) {
        const QStringList path = QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        for (const QString &dir : path) {
            if (QFileInfo(dir + QLatin1Char('/') + program).isExecutable()) {
                program = dir + QLatin1Char('/') + program;
                break;
            }
        }
    }
    QDir dir = QFileInfo(program).absoluteDir();
    // At most twelve folders are checked: the program's folder and eleven parents above it. The
    // walk stops early at the filesystem root.
    for (int depth = 0; depth < 12; ++depth) {
        if (QFileInfo::exists(dir.filePath(QStringLiteral(".macsim/state.plist"))))
            return World(dir.path());
        if (!dir.cdUp())
            break;
    }
    return std::nullopt;
}

// Maps a macOS path into the root. With root /tmp/w, "/Volumes/X" gives "/tmp/w/Volumes/X" and "/"
// gives "/tmp/w". A path already inside the root is returned cleaned, so mapping twice does no
// harm, and a relative path is returned as is.
QString World::hostPath(const QString &macPath) const
{
    if (!macPath.startsWith(QLatin1Char('/')))
        return macPath;
    const QString clean = QDir::cleanPath(macPath);
    // Comparing against root plus "/" keeps a sibling such as /tmp/w2 from counting as inside
    // /tmp/w.
    if (clean == m_root || clean.startsWith(m_root + QLatin1Char('/')))
        return clean;
    if (clean == QStringLiteral("/"))
        return m_root;
    return m_root + clean;
}

// The inverse of hostPath. "/tmp/w/Volumes/X" gives "/Volumes/X", and a path outside the root
// comes back cleaned but otherwise unchanged.
QString World::macPath(const QString &hostPath) const
{
    const QString clean = QDir::cleanPath(hostPath);
    if (clean == m_root)
        return QStringLiteral("/");
    if (clean.startsWith(m_root + QLatin1Char('/')))
        return clean.mid(m_root.size());
    return clean;
}

namespace {

// Holds flock() on the world's lock file for one scope.
class FileLock {
public:
    // Creates the lock file if needed and blocks until flock grants `operation` (LOCK_SH or
    // LOCK_EX), retrying after signals. If the open fails, no lock is held and held() reports
    // false.
    FileLock(const QString &path, int operation)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0) {
            while (::flock(m_fd, operation) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock()
    {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    // Not copyable, so exactly one object unlocks and closes the descriptor.
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace

// Takes the shared lock so that a read never sees a state.plist half written by modify. A missing
// or unparsable file gives an empty State.
State World::read() const
{
    FileLock lock(stateDirectory() + QStringLiteral("/lock"), LOCK_SH);
    const auto value = Plist::readFile(stateDirectory() + QStringLiteral("/state.plist"));
    return value ? State::fromVariant(*value) : State();
}

// Reads, changes and writes under one exclusive lock, so concurrent runs cannot lose each other's
// changes. Gives false, with nothing written, when the lock cannot be held, when `change` returns
// false, or when the write fails.
bool World::modify(const std::function<bool(State &)> &change) const
{
    FileLock lock(stateDirectory() + QStringLiteral("/lock"), LOCK_EX);
    if (!lock.held())
        return false;
    const auto value = Plist::readFile(stateDirectory() + QStringLiteral("/state.plist"));
    State state = value ? State::fromVariant(*value) : State();
    // A callback that returns false cancels the change, and the file keeps its old contents.
    if (!change(state))
        return false;
    return write(state);
}

// Takes no lock itself. Inside modify it runs under the exclusive lock, and the folder is created
// on first use.
bool World::write(const State &state) const
{
    QDir().mkpath(stateDirectory());
    return Plist::writeFile(stateDirectory() + QStringLiteral("/state.plist"), state.toVariant());
}

namespace {

// Appends one line to a record file, under its lock so that the lines of
// concurrent runs never mix.
void appendRecord(const QString &path, const QByteArray &bytes)
{
    // O_APPEND puts each line at the end, and the exclusive flock keeps the lines of concurrent
    // runs whole. A file that cannot be opened loses the line silently.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ::flock(fd, LOCK_EX);
    writeAllTo(fd, bytes);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace

// One compact JSON array per call, the tool first and then each argument, e.g.
// ["diskutil","list"].
void World::recordCall(const QString &tool, const QStringList &arguments) const
{
    QJsonArray line;
    line.append(tool);
    for (const QString &a : arguments)
        line.append(a);
    appendRecord(stateDirectory() + QStringLiteral("/calls.jsonl"), QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

// Only input that was left unread is logged, as [tool, text] decoded as UTF-8; an empty buffer
// leaves no line.
void World::recordUnreadInput(const QString &tool, const QByteArray &unread) const
{
    if (unread.isEmpty())
        return;
    const QJsonArray line{tool, QString::fromUtf8(unread)};
    appendRecord(stateDirectory() + QStringLiteral("/input.jsonl"), QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

// Takes the first stored failure, in the order added, whose tool matches, whose arguments are a
// prefix of the call's, and whose `containing` text is empty or appears inside some argument. For
// example, a failure with arguments ["eject"] matches "eject disk4", and one with no arguments
// matches every call of its tool.
std::optional<Failure> World::failureFor(const QString &tool, const QStringList &arguments) const
{
    const State state = read();
    for (const Failure &f : state.failures) {
        // A failure with more arguments than the call cannot be a prefix of it.
        if (f.tool != tool || f.arguments.size() > arguments.size())
            continue;
        if (arguments.mid(0, f.arguments.size()) != f.arguments)
            continue;
        if (f.containing.isEmpty()
            || std::any_of(arguments.cbegin(), arguments.cend(),
                           [&](const QString &argument) { return argument.contains(f.containing); }))
            return f;
    }
    return std::nullopt;
}

// Sums the apparent sizes of the files below the folder, recursing into subfolders. Symbolic links
// are not followed or counted. Any path in `skip` is left out, whole subtree included, and entries
// are compared as cleaned absolute paths.
qint64 World::usedBytes(const QString &hostFolder, const QStringList &skip)
{
    qint64 total = 0;
    QDir dir(hostFolder);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : entries) {
        if (info.isSymLink())
            continue;
        const QString path = QDir::cleanPath(info.absoluteFilePath());
        if (skip.contains(path))
            continue;
        if (info.isDir())
            total += usedBytes(path, skip);
        else
            total += info.size();
    }
    return total;
}

// An unmounted volume counts as empty. The mounted folder is measured without the state folder and
// without the mount points of every other mounted volume, so a volume mounted at "/" does not also
// count what lies under /Volumes/<name>.
qint64 World::volumeUsed(const State &state, const Volume &volume) const
{
    if (volume.mountPoint.isEmpty())
        return 0;
    QStringList skip{stateDirectory()};
    for (const Volume *other : state.volumes())
        if (other->id != volume.id && !other->mountPoint.isEmpty())
            skip.append(hostPath(other->mountPoint));
    return usedBytes(hostPath(volume.mountPoint), skip);
}

// ---------------------------------------------------------------- archive

namespace {

// Appends one byte to the archive or header being built.
void putU8(QByteArray &b, quint8 v) { b.append(static_cast<char>(v)); }

// Little-endian, lowest byte first: putLE<quint32>(b, 0x01020304) appends 04 03 02 01.
template <typename T>
void putLE(QByteArray &b, T v)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        b.append(static_cast<char>((static_cast<quint64>(v) >> (8 * i)) & 0xff));
}

// Reads a little-endian value at `pos` and advances it. It gives false, leaving `v` and `pos`
// unchanged, when fewer than sizeof(T) bytes remain.
template <typename T>
bool getLE(const QByteArray &b, qsizetype &pos, T &v)
{
    if (pos + static_cast<qsizetype>(sizeof(T)) > b.size())
        return false;
    quint64 r = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        r |= static_cast<quint64>(static_cast<quint8>(b[pos + static_cast<qsizetype>(i)])) << (8 * i);
    pos += sizeof(T);
    v = static_cast<T>(r);
    return true;
}

// Copies `length` bytes of `in` from `inAt` to `out` at `outAt`, leaving
// the source's holes unwritten so that sparse files stay sparse.
bool copyRangeSparse(int in, off_t inAt, int out, off_t outAt, off_t length)
{
    // The one-megabyte buffer is reused for every read.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    const off_t end = inAt + length;
    off_t position = inAt;
    while (position < end) {
        // lseek with SEEK_DATA finds the next region that holds data, and SEEK_HOLE finds where
        // that region ends. Only the region up to `end` is copied.
        off_t data = ::lseek(in, position, SEEK_DATA);
        if (data < 0 || data >= end)
            return true; // only a hole is left
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > end)
            hole = end;
        for (off_t at = data; at < hole;) {
            const ssize_t n = ::pread(in, buffer.data(), static_cast<size_t>(qMin<off_t>(buffer.size(), hole - at)), at);
            if (n <= 0)
                return false;
            // The destination offset keeps the data's distance from `inAt`, so skipped holes leave
            // gaps in the output as well.
            if (::pwrite(out, buffer.constData(), static_cast<size_t>(n), outAt + (at - inAt)) != n)
                return false;
            at += n;
        }
        position = hole;
    }
    return true;
}

// Appends one entry per item below the folder, sorted by name. Each entry has a 25-byte head
// (kind, mode, mtime, path length, data length), then the path relative to `base`, then the data.
// A folder's entry comes before the entries of its contents, which unpack relies on.
bool packFolder(const QString &base, const QString &relative, Archive::Pieces &archive)
{
    QDir dir(relative.isEmpty() ? base : base + QLatin1Char('/') + relative);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : entries) {
        const QString rel = relative.isEmpty() ? info.fileName() : relative + QLatin1Char('/') + info.fileName();
        const QByteArray path = rel.toUtf8();
        struct stat st {};
        if (::lstat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) != 0)
            return false;
        QByteArray data;
        qint64 dataLength = 0;
        char kind;
        if (S_ISLNK(st.st_mode)) {
            kind = 'L';
            char buffer[4096];
            const ssize_t n = ::readlink(QFile::encodeName(info.absoluteFilePath()).constData(), buffer, sizeof buffer);
            if (n >= 0)
                data = QByteArray(buffer, n);
            dataLength = data.size();
        } else if (S_ISDIR(st.st_mode)) {
            kind = 'D';
        } else if (S_ISREG(st.st_mode)) {
            kind = 'F';
            if (!QFileInfo(info.absoluteFilePath()).isReadable())
                return false;
            dataLength = st.st_size; // streamed from the file when written
        } else {
            continue; // sockets, pipes and devices have no place on a volume image
        }
        QByteArray head;
        putU8(head, static_cast<quint8>(kind));
        // Keeps the permission bits together with setuid, setgid and sticky, but not the file
        // type.
        putLE<quint32>(head, st.st_mode & 07777);
        putLE<qint64>(head, st.st_mtime);
        putLE<quint32>(head, static_cast<quint32>(path.size()));
        // For a file this is its size at the time of packing. Its bytes are read when the archive
        // is written, so the length recorded here is the length copied.
        putLE<quint64>(head, static_cast<quint64>(dataLength));
        head.append(path);
        head.append(data);
        archive.append(head);
        // File contents are only referenced here, not loaded, and are streamed from the host file
        // by writeTo.
        if (kind == 'F')
            archive.appendFile(info.absoluteFilePath(), dataLength);
        // Recurses after the folder's own entry, so the folder is made before anything is unpacked
        // into it.
        if (kind == 'D' && !packFolder(base, rel, archive))
            return false;
    }
    return true;
}

} // namespace

namespace Archive {

// Consecutive byte pieces merge into one, so a long run of entry heads becomes one pwrite rather
// than one per entry.
void Pieces::append(const QByteArray &bytes)
{
    if (!m_pieces.isEmpty() && m_pieces.last().file.isEmpty())
        m_pieces.last().bytes.append(bytes);
    else
        m_pieces.append(Piece{bytes, QString(), 0});
    m_length += bytes.size();
}

// A file piece records only the path and the length, and `m_length` counts it as if its bytes were
// already in the archive.
void Pieces::appendFile(const QString &hostFile, qint64 length)
{
    m_pieces.append(Piece{QByteArray(), hostFile, length});
    m_length += length;
}

// Writes the pieces in order at increasing offsets starting at `at`. File pieces are copied with
// their holes left unwritten, and the first failed write or open gives false.
bool Pieces::writeTo(int fd, qint64 at) const
{
    for (const Piece &piece : m_pieces) {
        if (piece.file.isEmpty()) {
            if (::pwrite(fd, piece.bytes.constData(), static_cast<size_t>(piece.bytes.size()), at) != piece.bytes.size())
                return false;
            at += piece.bytes.size();
            continue;
        }
        const int in = ::open(QFile::encodeName(piece.file).constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return false;
        const bool ok = copyRangeSparse(in, 0, fd, at, piece.length);
        ::close(in);
        if (!ok)
            return false;
        at += piece.length;
    }
    return true;
}

// An empty folder path gives an empty archive and counts as success. `ok` reports whether every
// entry below the folder could be read.
Pieces pack(const QString &hostFolder, bool *ok)
{
    Pieces archive;
    const bool done = hostFolder.isEmpty() || packFolder(hostFolder, QString(), archive);
    if (ok)
        *ok = done;
    return archive;
}

// Reads the entries between `offset` and `offset + length` of `fd` and recreates them below
// `hostFolder`. Any malformed entry stops the unpack with "image not recognized", and a filesystem
// error stops it with the system's message. Entries already made are left in place.
bool unpack(int fd, qint64 offset, qint64 length, const QString &hostFolder, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    auto readAt = [&](qint64 at, qint64 count, QByteArray &into) {
        into.resize(static_cast<qsizetype>(count));
        return count == 0 || ::pread(fd, into.data(), static_cast<size_t>(count), at) == count;
    };
    const qint64 end = offset + length;
    qint64 position = offset;
    QList<QPair<QString, quint32>> folders;
    QList<QPair<QString, qint64>> times;
    // The size of the head written by packFolder: kind, mode, mtime, path length and data length.
    constexpr qint64 kEntryHead = 1 + 4 + 8 + 4 + 8;
    while (position < end) {
        QByteArray head;
        if (position + kEntryHead > end || !readAt(position, kEntryHead, head))
            return fail(QStringLiteral("image not recognized"));
        qsizetype pos = 0;
        quint8 kind = 0;
        quint32 mode = 0, pathLength = 0;
        qint64 mtime = 0;
        quint64 dataLength = 0;
        getLE(head, pos, kind);
        getLE(head, pos, mode);
        getLE(head, pos, mtime);
        getLE(head, pos, pathLength);
        getLE(head, pos, dataLength);
        position += kEntryHead;
        // Caps a path at 64 KiB and makes sure the data cannot reach beyond the end of the
        // archive.
        if (pathLength > 65536 || dataLength > static_cast<quint64>(end - position - pathLength))
            return fail(QStringLiteral("image not recognized"));
        QByteArray pathBytes;
        if (!readAt(position, pathLength, pathBytes))
            return fail(QStringLiteral("image not recognized"));
        position += pathLength;
        const qint64 dataAt = position;
        position += static_cast<qint64>(dataLength);
        const QString rel = QString::fromUtf8(pathBytes);
        // Empty, absolute and ".." paths are refused, so every entry lands inside `hostFolder`.
        if (rel.isEmpty() || rel.startsWith(QLatin1Char('/')) || rel.split(QLatin1Char('/')).contains(QStringLiteral("..")))
            return fail(QStringLiteral("image not recognized"));
        const QString target = hostFolder + QLatin1Char('/') + rel;
        const QByteArray native = QFile::encodeName(target);
        if (kind == 'D') {
            if (!QDir().mkpath(target))
                return fail(QString::fromLocal8Bit(strerror(errno)));
            folders.append({target, mode});
        } else if (kind == 'F') {
            const int out = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0)
                return fail(QString::fromLocal8Bit(strerror(errno)));
            // ftruncate sets the exact length, which copyRangeSparse alone would leave short when
            // the file ends in a hole.
            bool ok = copyRangeSparse(fd, dataAt, out, 0, static_cast<off_t>(dataLength))
                && ::ftruncate(out, static_cast<off_t>(dataLength)) == 0;
            ok = ::close(out) == 0 && ok;
            if (!ok)
                return fail(QString::fromLocal8Bit(strerror(errno)));
            ::chmod(native.constData(), mode);
        } else if (kind == 'L') {
            QByteArray data;
            if (dataLength > 4096 || !readAt(dataAt, static_cast<qint64>(dataLength), data))
                return fail(QStringLiteral("image not recognized"));
            ::unlink(native.constData());
            if (::symlink(data.constData(), native.constData()) != 0)
                return fail(QString::fromLocal8Bit(strerror(errno)));
            // Links are not added to `times`, since utimes acts on the file a link points to.
            continue;
        } else {
            return fail(QStringLiteral("image not recognized"));
        }
        times.append({target, mtime});
    }
    // Modes and times of folders last: writing into them changed both.
    for (auto it = times.crbegin(); it != times.crend(); ++it) {
        // Runs in reverse order, deepest entries first. Access and modification times both take
        // the stored mtime.
        struct timeval tv[2] = {{static_cast<time_t>(it->second), 0}, {static_cast<time_t>(it->second), 0}};
        ::utimes(QFile::encodeName(it->first).constData(), tv);
    }
    // Folders are chmodded children before parents, so a parent's new mode cannot block reaching
    // its children. The owner always keeps read, write and search permission on each folder.
    for (auto it = folders.crbegin(); it != folders.crend(); ++it)
        ::chmod(QFile::encodeName(it->first).constData(), it->second | S_IRUSR | S_IWUSR | S_IXUSR);
    return true;
}

} // namespace Archive

// ---------------------------------------------------------------- images

namespace {

// The eight bytes every image file starts with. They are followed by an 8-byte little-endian
// header length, the plist header, and then the archive.
constexpr char kMagic[] = "MSIMG001";
constexpr qsizetype kMagicLength = 8;

// The header as fields and as the full map, where the archive starts and how long it is, and the
// size of the whole file.
struct ImageParts {
    Image::Header header;
    QVariantMap headerMap;
    qint64 archiveOffset = 0;
    qint64 archiveLength = 0;
    qint64 fileSize = 0;
};

// Checks the magic bytes and the header before anything is trusted. The header must be at most 1
// MiB and a dictionary, and its archiveLength must fit within the file after the header. If the
// file cannot be opened, the error is "permission denied" when it exists and "no such file"
// otherwise.
std::optional<ImageParts> readImage(const QString &imageFile, QString *error)
{
    QFile f(imageFile);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(f.exists() ? EACCES : ENOENT));
        return std::nullopt;
    }
    auto notRecognized = [&]() -> std::optional<ImageParts> {
        if (error)
            *error = QStringLiteral("image not recognized");
        return std::nullopt;
    };
    const QByteArray start = f.read(16);
    if (start.size() < 16 || !start.startsWith(QByteArray(kMagic, kMagicLength)))
        return notRecognized();
    qsizetype pos = kMagicLength;
    quint64 headerLength = 0;
    getLE(start, pos, headerLength);
    if (headerLength > 1024 * 1024)
        return notRecognized();
    const auto header = Plist::parse(f.read(static_cast<qint64>(headerLength)));
    if (!header || header->typeId() != QMetaType::QVariantMap)
        return notRecognized();
    ImageParts parts;
    parts.headerMap = header->toMap();
    parts.header.format = parts.headerMap.value(QStringLiteral("format")).toString();
    parts.header.volumeName = parts.headerMap.value(QStringLiteral("volumeName")).toString();
    parts.header.filesystem = parts.headerMap.value(QStringLiteral("filesystem")).toString();
    parts.header.capacity = parts.headerMap.value(QStringLiteral("capacity")).toLongLong();
    parts.header.layout = parts.headerMap.value(QStringLiteral("layout")).toString();
    parts.fileSize = f.size();
    const qint64 archiveLength = parts.headerMap.value(QStringLiteral("archiveLength")).toLongLong();
    // For example, a 200-byte header with archiveLength 1000 needs a file of at least 16 + 200 +
    // 1000 = 1216 bytes.
    if (archiveLength < 0 || 16 + static_cast<qint64>(headerLength) + archiveLength > parts.fileSize)
        return notRecognized();
    parts.archiveOffset = 16 + static_cast<qint64>(headerLength);
    parts.archiveLength = archiveLength;
    return parts;
}

// The file grows to `fileSize` when that is larger than the header plus the archive, so an image
// keeps its stated size as a sparse tail.
bool writeImage(const QString &imageFile, QVariantMap headerMap, const Archive::Pieces &archive, qint64 fileSize,
                QString *error)
{
    // The archive's length is stored in the header itself, which is what readImage uses to find
    // where the archive ends.
    headerMap.insert(QStringLiteral("archiveLength"), archive.length());
    const QByteArray header = Plist::serialize(headerMap);
    QByteArray start(kMagic, kMagicLength);
    putLE<quint64>(start, static_cast<quint64>(header.size()));
    start.append(header);
    // Written beside the image and moved over it, so that a failure leaves
    // the old image whole; file contents are streamed and keep their holes.
    QByteArray temporary = QFile::encodeName(imageFile + QStringLiteral(".XXXXXX"));
    // The temporary file is in the same folder as the image, so the rename below replaces the
    // image in one step.
    const int fd = ::mkstemp(temporary.data());
    auto fail = [&](int code) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(code));
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temporary.constData());
        }
        return false;
    };
    if (fd < 0)
        return fail(errno);
    const qint64 length = start.size() + archive.length();
    // If a call failed without setting errno, EIO is reported rather than a zero code.
    if (::pwrite(fd, start.constData(), static_cast<size_t>(start.size()), 0) != start.size()
        || !archive.writeTo(fd, start.size()) || ::ftruncate(fd, qMax(length, fileSize)) != 0)
        return fail(errno ? errno : EIO);
    ::fchmod(fd, 0644);
    // Only after a successful close is the temporary file moved over the image; on failure the old
    // image stays whole.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        if (error)
            *error = QString::fromLocal8Bit(strerror(code));
        return false;
    }
    if (::rename(temporary.constData(), QFile::encodeName(imageFile).constData()) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        if (error)
            *error = QString::fromLocal8Bit(strerror(code));
        return false;
    }
    return true;
}

} // namespace

namespace Image {

// Packs the folder, where an empty path gives an empty volume, then writes a new image with the
// given header. The layout key is written only when set, so readers see an empty layout when it is
// absent.
bool create(const QString &imageFile, const Header &header, const QString &hostFolder, qint64 fileSize, QString *error)
{
    bool ok = true;
    const Archive::Pieces archive = Archive::pack(hostFolder, &ok);
    if (!ok) {
        if (error)
            *error = QStringLiteral("could not read the source folder");
        return false;
    }
    QVariantMap map{{QStringLiteral("format"), header.format},
                          {QStringLiteral("volumeName"), header.volumeName},
                          {QStringLiteral("filesystem"), header.filesystem},
                          {QStringLiteral("capacity"), header.capacity}};
    if (!header.layout.isEmpty())
        map.insert(QStringLiteral("layout"), header.layout);
    return writeImage(imageFile, map, archive, fileSize, error);
}

// Any read or format error gives nullopt, and its reason is dropped.
std::optional<Header> readHeader(const QString &imageFile)
{
    const auto parts = readImage(imageFile, nullptr);
    if (!parts)
        return std::nullopt;
    return parts->header;
}

bool extract(const QString &imageFile, const QString &hostFolder, QString *error)
{
    const auto parts = readImage(imageFile, error);
    if (!parts)
        return false;
    // The image is opened a second time here because unpack reads it by position from a raw
    // descriptor.
    const int fd = ::open(QFile::encodeName(imageFile).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    const bool ok = Archive::unpack(fd, parts->archiveOffset, parts->archiveLength, hostFolder, error);
    ::close(fd);
    return ok;
}

// Repacks the folder, usually a mounted image's, into the image file. Every other header key and
// the file's previous size are kept.
bool update(const QString &imageFile, const QString &hostFolder, QString *error, const QString &volumeName)
{
    const auto parts = readImage(imageFile, error);
    if (!parts)
        return false;
    bool ok = true;
    const Archive::Pieces archive = Archive::pack(hostFolder, &ok);
    if (!ok) {
        if (error)
            *error = QStringLiteral("could not read the mounted volume");
        return false;
    }
    QVariantMap headerMap = parts->headerMap;
    if (!volumeName.isEmpty())
        headerMap.insert(QStringLiteral("volumeName"), volumeName);
    // Passing the old file size keeps the image's capacity even when the new archive is shorter.
    return writeImage(imageFile, headerMap, archive, parts->fileSize, error);
}

} // namespace Image

// Copies a whole file, writing only its data regions, then sets the length to the source's size so
// that a trailing hole is kept. It gives false when either file cannot be opened or any read,
// write or truncate fails.
bool copySparse(const QString &from, const QString &to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int outFd = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
        ::close(in);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(in, &st) == 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    off_t position = 0;
    while (ok && position < st.st_size) {
        // Only the regions that hold data are copied; holes stay holes.
        const off_t data = ::lseek(in, position, SEEK_DATA);
        // A negative result here means no data remains before the end of the file.
        if (data < 0)
            break; // nothing but a hole up to the end
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            hole = st.st_size;
        for (off_t at = data; ok && at < hole;) {
            const ssize_t n = ::pread(in, buffer.data(), static_cast<size_t>(qMin<off_t>(buffer.size(), hole - at)), at);
            if (n <= 0) {
                // A read of zero bytes ends the region without error, so a source that shrank
                // during the copy does not fail it.
                ok = n == 0;
                break;
            }
            ok = ::pwrite(outFd, buffer.constData(), static_cast<size_t>(n), at) == n;
            at += n;
        }
        position = hole;
    }
    // The final length always follows the size read by fstat at the start, even when the last
    // region was a hole.
    ok = ok && ::ftruncate(outFd, st.st_size) == 0;
    ::close(in);
    ok = ::close(outFd) == 0 && ok;
    return ok;
}

} // namespace macsim
