// codesign --verify: checks a sample bundle against the seal that
// `macsim init` and `macsim add-installer` write into it.
//
// The seal stands in for a code signature. It is the property list
// Contents/_CodeSignature/CodeResources:
//   "files2"              one entry per item below Contents (the seal's own
//                         folder left out), keyed by the path relative to
//                         Contents: {"hash2": <SHA-256 data>} for a file,
//                         {"symlink": <target>} for a symbolic link
//   "certificateExpired"  true when the signing certificate has expired
//                         (set with `macsim damage-installer ... expire-certificate`)
//
// A file's digest is SHA-256 over its length (8 bytes, little endian) and,
// for every 64 KiB block that is not all zeros, the block's offset (8 bytes,
// little endian) and its bytes. That is a function of the file's content
// alone, and the holes of the large sparse sample images are skipped without
// reading them.
#include "Tools.h"
#include "World.h"

#include "Platform/Plist.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace macsim {

namespace {

constexpr const char *kSealPath = "/Contents/_CodeSignature/CodeResources";
constexpr const char *kSealFolder = "_CodeSignature";
constexpr off_t kBlock = 64 * 1024;

QByteArray littleEndian(qint64 value)
{
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((static_cast<quint64>(value) >> (8 * i)) & 0xff);
    return bytes;
}

std::optional<QByteArray> fileDigest(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const off_t size = st.st_size;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(littleEndian(size));
    QByteArray block(kBlock, '\0');
    bool ok = true;
    off_t position = 0; // always a block boundary
    while (ok && position < size) {
        off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break; // only a hole is left
            data = position; // no hole support: read everything
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole > size)
            hole = size;
        off_t offset = data - data % kBlock;
        for (; offset < hole; offset += kBlock) {
            const qint64 want = std::min<qint64>(kBlock, size - offset);
            qint64 got = 0;
            while (got < want) {
                const ssize_t n = ::pread(fd, block.data() + got, static_cast<size_t>(want - got), offset + got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += n;
            }
            if (got != want) {
                ok = false;
                break;
            }
            const QByteArrayView bytes(block.constData(), want);
            if (bytes.count('\0') == want)
                continue;
            hash.addData(littleEndian(offset));
            hash.addData(bytes);
        }
        position = offset;
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return hash.result();
}

QString linkTarget(const QString &path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n > 0 ? QFile::decodeName(QByteArray(buffer, static_cast<qsizetype>(n))) : QString();
}

// What the seal records for each item below Contents, as the bundle is now.
// Items that cannot be read get an empty entry, which matches no seal.
QVariantMap currentEntries(const QString &bundle)
{
    QVariantMap entries;
    const QString contents = bundle + QStringLiteral("/Contents");
    QDirIterator it(contents, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(contents.size() + 1);
        if (relative == QLatin1String(kSealFolder) || relative.startsWith(QLatin1String(kSealFolder) + QLatin1Char('/')))
            continue;
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) {
            entries.insert(relative, QVariantMap{{QStringLiteral("symlink"), linkTarget(path)}});
        } else if (info.isDir()) {
            continue;
        } else if (info.isFile()) {
            const auto digest = fileDigest(path);
            entries.insert(relative, digest ? QVariantMap{{QStringLiteral("hash2"), *digest}} : QVariantMap());
        }
    }
    return entries;
}

int usage()
{
    err(QStringLiteral("Usage: codesign -v|--verify [--strict] [--deep] [--verbose[=N]] path ...\n"));
    return 2;
}

// One bundle: 0 when its seal holds, 1 otherwise, with codesign's texts.
int verifyOne(const World &world, const QString &given, int verbosity)
{
    const QString bundle = world.hostPath(given);
    const QFileInfo info(bundle);
    if (!info.exists()) {
        err(given + QStringLiteral(": No such file or directory\n"));
        return 1;
    }
    const QString sealFile = bundle + QLatin1String(kSealPath);
    if (!QFileInfo::exists(sealFile)) {
        err(given + QStringLiteral(": code object is not signed at all\n"));
        return 1;
    }
    const auto parsed = Plist::readFile(sealFile);
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
        err(given + QStringLiteral(": invalid signature (code or signature have been modified)\n"));
        return 1;
    }
    const QVariantMap seal = parsed->toMap();
    if (seal.value(QStringLiteral("certificateExpired")).toBool()) {
        err(given + QStringLiteral(": CSSMERR_TP_CERT_EXPIRED\n"));
        return 1;
    }

    const QVariantMap sealed = seal.value(QStringLiteral("files2")).toMap();
    const QVariantMap current = currentEntries(bundle);
    QStringList problems;
    const QString contents = given + QStringLiteral("/Contents/");
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
        if (!sealed.contains(it.key()))
            problems.append(QStringLiteral("file added: ") + contents + it.key());
        else if (sealed.value(it.key()).toMap() != it.value().toMap() || it.value().toMap().isEmpty())
            problems.append(QStringLiteral("file modified: ") + contents + it.key());
    }
    for (auto it = sealed.cbegin(); it != sealed.cend(); ++it)
        if (!current.contains(it.key()))
            problems.append(QStringLiteral("file missing: ") + contents + it.key());
    if (!problems.isEmpty()) {
        err(given + QStringLiteral(": a sealed resource is missing or invalid\n") + problems.join(QLatin1Char('\n'))
            + QLatin1Char('\n'));
        return 1;
    }
    if (verbosity > 0)
        err(given + QStringLiteral(": valid on disk\n") + given + QStringLiteral(": satisfies its Designated Requirement\n"));
    return 0;
}

} // namespace

bool sealBundle(const QString &bundle, QString *error)
{
    const QString sealFile = bundle + QLatin1String(kSealPath);
    QDir().mkpath(QFileInfo(sealFile).path());
    const QVariantMap seal{{QStringLiteral("files2"), currentEntries(bundle)},
                           {QStringLiteral("certificateExpired"), false}};
    if (!Plist::writeFile(sealFile, seal)) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(sealFile);
        return false;
    }
    return true;
}

bool setCertificateExpired(const QString &bundle, bool expired, QString *error)
{
    const QString sealFile = bundle + QLatin1String(kSealPath);
    const auto parsed = Plist::readFile(sealFile);
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) {
        if (error)
            *error = QStringLiteral("%1 has no seal").arg(bundle);
        return false;
    }
    QVariantMap seal = parsed->toMap();
    seal.insert(QStringLiteral("certificateExpired"), expired);
    if (!Plist::writeFile(sealFile, seal)) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(sealFile);
        return false;
    }
    return true;
}

int codesignMain(const World &world, const QStringList &arguments)
{
    bool verify = false;
    int verbosity = 0;
    QStringList paths;
    for (const QString &a : arguments) {
        if (a == QLatin1String("-v") || a == QLatin1String("--verify")) {
            verify = true;
        } else if (a == QLatin1String("--verbose")) {
            ++verbosity;
        } else if (a.startsWith(QLatin1String("--verbose="))) {
            bool ok = false;
            verbosity = a.mid(10).toInt(&ok);
            if (!ok)
                return usage();
        } else if (a == QLatin1String("--strict") || a.startsWith(QLatin1String("--strict=")) || a == QLatin1String("--deep")) {
            // Every check is strict here, and sample bundles nest no code.
        } else if (a.startsWith(QLatin1Char('-'))) {
            err(QStringLiteral("codesign: unrecognized option `%1'\n").arg(a));
            return usage();
        } else {
            paths.append(a);
        }
    }
    if (!verify || paths.isEmpty())
        return usage();
    int status = 0;
    for (const QString &path : paths)
        status = std::max(status, verifyOne(world, path, verbosity));
    return status;
}

} // namespace macsim
