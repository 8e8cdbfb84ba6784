#pragma once

// The simulated Mac that the stand-in tools act on.
//
// A world is a folder laid out like a Mac's file system; the macOS path "/"
// is the folder itself. Next to the ordinary folders it holds .macsim/:
//
//   .macsim/state.plist    disks, partitions, volumes, attached images, the
//                          administrator password and injected failures
//                          (XML property list; see State below)
//   .macsim/lock           flock()ed around every read and change of the state
//   .macsim/machine.plist  the machine's facts: "model", "boardID", "target"
//                          (strings), "arm64", "hypervisor" (booleans)
//   .macsim/calls.jsonl    one JSON array per stand-in run: the tool's name
//                          followed by its arguments, in the order of the runs
//   .macsim/input.jsonl    one JSON array [tool, text] per stand-in run that
//                          ended with unread bytes waiting on a standard
//                          input that is a pipe: what the tool was given but
//                          never read (sudo, which hands its input on to the
//                          command, is left out)
//
// Mounted volumes are real folders (under Volumes/ as a rule); what a volume
// holds is what its folder holds. The system volume "Macintosh HD" is mounted
// at "/" and Volumes/Macintosh HD links to it, as on a Mac.
//
// Paths: the stand-ins take and print macOS paths. A path argument that is
// already inside the world's folder is taken as it is, so callers may pass
// either form.
//
// Disk images. An image file is:
//   bytes 0..7     the magic "MSIMG001"
//   bytes 8..15    H, the length of the header, unsigned 64-bit little endian
//   H bytes        the header, an XML property list: "format" (UDIF format
//                  name such as "UDZO" or "UDRW"), "volumeName",
//                  "filesystem" ("HFS+", "APFS", "MS-DOS FAT32", "ExFAT"),
//                  "capacity" (bytes the volume offers), "archiveLength",
//                  "layout" (hdiutil create's partition layout; optional)
//   archiveLength  the volume's files as an archive (see Archive below)
//   zeros          up to the image's size (left as a hole: images are sparse)
// Attaching extracts the archive into the mount folder; detaching a writable
// attachment writes the folder back, so an image's content survives attach,
// detach and copies of the file.
//
// Archive: a sequence of entries, each
//   u8 kind ('D' folder, 'F' file, 'L' symbolic link), u32 mode,
//   i64 modification time (seconds since 1970), u32 path length,
//   u64 data length, the relative path (UTF-8), the data (file bytes or link
//   target); all numbers little endian. Folders come before what they hold.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace macsim {

// One file system. For an APFS volume the size is its container's.
struct Volume {
    QString id;          // device identifier, e.g. disk4s2 or disk5s1
    QString name;
    QString mountPoint;  // macOS path; empty when not mounted
    QString filesystem;  // "apfs", "hfs", "msdos", "exfat"
    QString uuid;
    QString role;        // APFS role ("System", "Data", "Preboot", ...), or empty
};

struct Partition {
    QString id;          // e.g. disk4s1
    qint64 size = 0;
    QString content;     // partition type: "EFI", "Apple_HFS", "Apple_APFS", "Microsoft Basic Data", ...
    QString uuid;
    std::optional<Volume> volume; // the file system on it; none for an APFS store or a bare partition
};

// A whole disk: physical, an attached image, or an APFS container that the
// system synthesises on top of an Apple_APFS partition (apfsStore set).
struct Disk {
    QString id;          // e.g. disk4
    qint64 size = 0;
    bool internal = false;
    bool removableMedia = true;
    bool removable = true;
    QString bus;         // BusProtocol: "USB", "PCI-Express", "Apple Fabric", "Disk Image", ...
    QString mediaName;
    bool solidState = true;
    QString scheme;      // "GUID_partition_scheme", "FDisk_partition_scheme", or empty (no map)
    QList<Partition> partitions;
    std::optional<Volume> volume; // a volume on the whole disk (no partition map)
    QString apfsStore;   // container disks: the physical store partition
    QList<Volume> apfsVolumes;
    QString imagePath;   // attached images: the image file (macOS path)
    bool isVirtual() const { return !apfsStore.isEmpty() || !imagePath.isEmpty(); }
};

struct AttachedImage {
    QString imagePath;   // macOS path
    QString disk;        // whole disk identifier
    QString format;
    bool writable = false;
    QString volume;      // device identifier of the mounted volume
    bool ownsFolder = true; // the mount folder was made by the attach
};

// A failure injected by tests: a run of `tool` whose arguments begin with
// `arguments` (and, when `containing` is set, one of whose arguments
// contains that text) prints `message` on standard error and exits with
// `status`.
struct Failure {
    QString tool;
    QStringList arguments;
    int status = 1;
    QString message;
    QString containing;
    // The run does its work, but `output` replaces what it writes to its
    // standard output, and its own status is kept.
    bool replacesOutput = false;
    QString output;
};

struct State {
    QString password;
    QList<Disk> disks;
    QList<AttachedImage> images;
    // Extra or hidden diskutil info keys per device identifier: a value that
    // is an empty map hides the key.
    QVariantMap overrides;
    QList<Failure> failures;
    // sudo's cached credential: until this time (seconds since 1970) sudo
    // without -k runs its command without reading a password. Set only by
    // `macsim sudo-credential`; 0 when there is none.
    qint64 sudoCredentialUntil = 0;

    QVariant toVariant() const;
    static State fromVariant(const QVariant &value);

    Disk *disk(const QString &id);
    const Disk *disk(const QString &id) const;
    // The lowest diskN identifier not in use.
    QString freeDiskIdentifier() const;
    // Where a device identifier lives: its disk, and its partition or volume.
    struct Found {
        const Disk *disk = nullptr;
        const Partition *partition = nullptr;
        const Volume *volume = nullptr;
    };
    Found find(const QString &id) const;
    // Every volume with its device identifier, mounted or not.
    QList<const Volume *> volumes() const;
    // The container disk that an Apple_APFS partition stores, if any.
    const Disk *containerOn(const QString &storePartition) const;
};

class World {
public:
    explicit World(const QString &root);

    // The world a stand-in runs in: FERNOLITH_SYSTEM_ROOT, else the folder
    // above the program's own location that holds .macsim/.
    static std::optional<World> locate(const QString &argv0);

    QString root() const { return m_root; }
    QString stateDirectory() const { return m_root + QStringLiteral("/.macsim"); }

    // "/Volumes/X" -> "<root>/Volumes/X"; a path already inside stays.
    QString hostPath(const QString &macPath) const;
    // "<root>/Volumes/X" -> "/Volumes/X".
    QString macPath(const QString &hostPath) const;

    // Reads the state under a shared lock.
    State read() const;
    // Changes the state under the exclusive lock. `change` returns false to
    // leave the state as it was. The lock is held while `change` runs, so it
    // may also do the file work that belongs with the change.
    bool modify(const std::function<bool(State &)> &change) const;
    bool write(const State &state) const; // without locking: init only

    // Records a stand-in run in calls.jsonl.
    void recordCall(const QString &tool, const QStringList &arguments) const;
    // Records input a stand-in run left unread in input.jsonl (nothing when
    // `unread` is empty).
    void recordUnreadInput(const QString &tool, const QByteArray &unread) const;
    // The injected failure that matches a run, if any.
    std::optional<Failure> failureFor(const QString &tool, const QStringList &arguments) const;

    // The bytes that the files below a folder take (logical sizes, symbolic
    // links not followed, folders in `skip` left out).
    static qint64 usedBytes(const QString &hostFolder, const QStringList &skip = {});
    // Bytes used and free on a volume, as diskutil reports them.
    qint64 volumeUsed(const State &state, const Volume &volume) const;

private:
    QString m_root;
};

// Disk-image files (format above).
namespace Image {

struct Header {
    QString format = QStringLiteral("UDZO");
    QString volumeName;
    QString filesystem = QStringLiteral("HFS+");
    qint64 capacity = 0;
    QString layout; // "SPUD", "GPTSPUD", ... as hdiutil create was given; may be empty
};

// Writes an image holding the files below `hostFolder` (none when empty);
// the file is at least `fileSize` bytes long.
bool create(const QString &imageFile, const Header &header, const QString &hostFolder, qint64 fileSize,
            QString *error = nullptr);
// Reads an image's header; none when the file is no image of this kind.
std::optional<Header> readHeader(const QString &imageFile);
// Extracts an image's files into `hostFolder` (which must exist).
bool extract(const QString &imageFile, const QString &hostFolder, QString *error = nullptr);
// Replaces the files of an image by those below `hostFolder`, keeping its
// header (with the volume's name `volumeName` when one is given) and at
// least its size.
bool update(const QString &imageFile, const QString &hostFolder, QString *error = nullptr,
            const QString &volumeName = QString());

} // namespace Image

namespace Archive {
// An archive as pieces: entry bytes, and file contents named by their file
// and read only when written, so that large files are never held whole.
class Pieces {
public:
    void append(const QByteArray &bytes);
    void appendFile(const QString &hostFile, qint64 length);
    qint64 length() const { return m_length; }
    // Writes the archive into `fd` from offset `at`; holes in the files stay
    // holes (unwritten).
    bool writeTo(int fd, qint64 at) const;

private:
    struct Piece {
        QByteArray bytes;
        QString file;
        qint64 length = 0;
    };
    QList<Piece> m_pieces;
    qint64 m_length = 0;
};
Pieces pack(const QString &hostFolder, bool *ok = nullptr);
// Extracts the archive stored in `fd` at [offset, offset + length).
bool unpack(int fd, qint64 offset, qint64 length, const QString &hostFolder, QString *error = nullptr);
} // namespace Archive

// Copies a file, leaving runs of zeros as holes so that large sparse images
// stay cheap.
bool copySparse(const QString &from, const QString &to);

// "32G", "500m", "1048576" -> bytes (K, M, G, T in powers of 1000, in
// either case); none when unreadable.
std::optional<qint64> parseSize(const QString &text);

// Writes text to standard output or standard error (UTF-8).
void out(const QString &text);
void err(const QString &text);
void outBytes(const QByteArray &bytes);
// Writes all of bytes to fd, resuming after interruptions; stops at an
// error.
void writeAllTo(int fd, const QByteArray &bytes);

QString newUuid();

// ---- partition maps ----

// The bytes a partition map takes for itself, and the EFI system
// partition a GUID map starts with.
constexpr qint64 kMapOverhead = 20'480;
constexpr qint64 kEfiSize = 209'715'200;

// The EFI system partition of a GUID map, named `id` (empty until the
// map's partitions are numbered).
Partition efiPartition(const QString &id);

// Whether a partition can hold the file system ("apfs", "hfs", "msdos",
// "exfat").
bool isPartitionFilesystem(const QString &filesystem);
// The partition type for a file system in a GUID or an MBR map;
// "Apple_HFS" for a file system it does not know.
QString partitionContent(const QString &filesystem, bool gpt);

// A size as diskutil prints it: "500.1 MB", "64.0 GB".
QString humanSize(qint64 bytes);

} // namespace macsim
