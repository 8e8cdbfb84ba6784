// The checks of a made disk image: a look inside it through hdiutil, and
// its SHA-256 checksum file.
#include "Operations/MediaVerifier.h"

#include "Discovery/DiskUtility.h"
#include "Platform/Plist.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/ProgressManager.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MediaVerifier {

namespace {

// The file is taken in chunks of 16 MiB (progress is reckoned per chunk),
// each read through one buffer of 1 MiB.
constexpr qint64 kChunkSize = 16777216;
constexpr qint64 kSliceSize = 1048576;

QString macPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path();
}

// The mount points and the first device that hdiutil attach -plist lists;
// nothing when its output is not such a list.
struct AttachedEntities {
    QStringList mountPoints;
    QString firstDevice;
};

std::optional<AttachedEntities> readAttachOutput(const QString &output)
{
    const std::optional<QVariant> root = Plist::parse(output.toUtf8());
    if (!root || root->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant entities = root->toMap().value(QStringLiteral("system-entities"));
    if (entities.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    AttachedEntities result;
    for (const QVariant &entity : entities.toList()) {
        if (entity.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        const QVariantMap map = entity.toMap();
        const QVariant mountPoint = map.value(QStringLiteral("mount-point"));
        if (mountPoint.typeId() == QMetaType::QString)
            result.mountPoints.append(mountPoint.toString());
        const QVariant device = map.value(QStringLiteral("dev-entry"));
        if (result.firstDevice.isEmpty() && device.typeId() == QMetaType::QString)
            result.firstDevice = device.toString();
    }
    return result;
}

class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd); // a failed close changes nothing that was read
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Reads and hashes the next chunk of up to kChunkSize bytes (fewer only at
// the end of the file) in slices of kSliceSize, each hashed while it is
// still in the processor's cache: hashing a whole 16 MiB read afterwards
// was a third slower than openssl dgst. -1 on a read error.
qint64 hashChunk(int fd, EVP_MD_CTX *digest, char *slice)
{
    qint64 done = 0;
    while (done < kChunkSize) {
        const ssize_t n = ::read(fd, slice, size_t(std::min(kSliceSize, kChunkSize - done)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(digest, slice, size_t(n));
        done += n;
    }
    return done;
}

// Where a macOS path of a file really is, links resolved, for comparing
// two names of one file.
QString realFile(const QString &macPath)
{
    const QString mapped = SystemPaths::map(macPath);
    const QString canonical = QFileInfo(mapped).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(mapped) : canonical;
}

} // namespace

int detachImageFiles(const QStringList &images)
{
    QStringList wanted;
    for (const QString &image : images)
        wanted.append(realFile(image));
    const auto info = UnifiedCommandExecutor::executeAndWait(QStringLiteral("hdiutil info -plist"));
    if (info.status != 0)
        return 0;
    const std::optional<QVariant> root = Plist::parse(info.output.toUtf8());
    if (!root || root->typeId() != QMetaType::QVariantMap)
        return 0;
    int detached = 0;
    for (const QVariant &entry : root->toMap().value(QStringLiteral("images")).toList()) {
        const QVariantMap image = entry.toMap();
        const QString path = image.value(QStringLiteral("image-path")).toString();
        if (path.isEmpty() || !wanted.contains(realFile(path)))
            continue;
        // The first entity is the whole disk: detaching it lets go of all.
        const QString device =
            image.value(QStringLiteral("system-entities")).toList().value(0).toMap().value(QStringLiteral("dev-entry")).toString();
        if (device.isEmpty())
            continue;
        const auto result = UnifiedCommandExecutor::executeAndWait(QStringLiteral("hdiutil detach %1 -force").arg(Shell::quote(device)));
        if (result.status == 0)
            ++detached;
    }
    return detached;
}

namespace {

// An image attached read-only for a look inside.
struct ReadOnlyAttachment {
    QString mountPoint; // of its first mounted volume
    QString device;     // its whole disk; may be empty
};

// Attaches the image (a macOS path) read-only at a random place in the
// temporary folder. None when it cannot be opened or mounts no volume;
// whatever it attached then is let go of again.
std::optional<ReadOnlyAttachment> attachReadOnly(const QString &image)
{
    const QString temporary = SystemPaths::unmap(SystemPaths::temporaryDirectory());
    const QString command = QStringLiteral("hdiutil attach -readonly -nobrowse -noverify -plist -mountrandom ")
        + Shell::quote(temporary) + QLatin1Char(' ') + Shell::quote(image);
    const auto attached = UnifiedCommandExecutor::executeAndWait(command);
    if (attached.status != 0)
        return std::nullopt;
    const std::optional<AttachedEntities> entities = readAttachOutput(attached.output);
    if (!entities) {
        // Attached, but the output does not say as what: find it by its file.
        detachImageFiles({image});
        return std::nullopt;
    }
    if (entities->mountPoints.isEmpty()) {
        // Attached but nothing mounted: let go of the device, so that no
        // image stays attached behind the failed check.
        if (!entities->firstDevice.isEmpty())
            detach(entities->firstDevice);
        return std::nullopt;
    }
    return ReadOnlyAttachment{entities->mountPoints.first(), entities->firstDevice};
}

// Nothing may stay attached: not after a look that passed, and not to an
// image file that a failed check is about to have removed. A refused
// detach of the volume is followed by one of the device.
void letGo(const ReadOnlyAttachment &attachment, const QString &image)
{
    if (detach(attachment.mountPoint))
        return;
    if (!attachment.device.isEmpty() && detach(attachment.device))
        return;
    if (detachImageFiles({image}) == 0)
        Utilities::logError(QStringLiteral("Could not detach the checked image '%1'").arg(image));
}

} // namespace

Result quickCheckImage(const QUrl &image)
{
    const QString path = macPath(image);
    const std::optional<ReadOnlyAttachment> attachment = attachReadOnly(path);
    if (!attachment)
        return {false, QStringLiteral("The image couldn't be opened for checking")};
    const Result result = checkDrive(attachment->mountPoint);
    letGo(*attachment, path);
    return result;
}

std::optional<QString> imageVolumeName(const QUrl &image)
{
    const QString path = macPath(image);
    const std::optional<ReadOnlyAttachment> attachment = attachReadOnly(path);
    if (!attachment)
        return std::nullopt;
    const std::optional<QVariantMap> info = DiskUtility::diskInfo(attachment->mountPoint);
    letGo(*attachment, path);
    const QString name = info ? info->value(QStringLiteral("VolumeName")).toString() : QString();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

Result checksumImage(const QUrl &image, ProgressManager *task, double from, double to)
{
    const QString path = SystemPaths::map(macPath(image));
    const Result unreadable{false, QStringLiteral("The image couldn't be read")};
    const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0)
        return unreadable;

    double total = 0;
    struct stat st;
    if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode))
        total = double(st.st_size);
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

    DigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1)
        return unreadable;
    const std::unique_ptr<char[]> buffer(new char[kSliceSize]);
    qint64 processed = 0;
    int lastReported = -1;
    for (;;) {
        // A cancelled build wants no checksum: stop within one chunk.
        if (task && task->wasCancelled())
            return {false, QStringLiteral("Operation cancelled")};
        const qint64 n = hashChunk(file.fd(), digest.ctx, buffer.get());
        // A read that fails half-way would give the digest of part of the
        // image: that is no checksum of it.
        if (n < 0)
            return unreadable;
        if (n == 0)
            break;
        processed += n;
        if (total > 0) {
            const int percentage = int(double(processed) / total * 100.0);
            if (percentage != lastReported) {
                lastReported = percentage;
                if (task) {
                    task->update(from + (to - from) * percentage / 100.0);
                    task->setTerminalOutput(QStringLiteral("Checksum: %1%").arg(percentage));
                }
            }
        }
        if (n < kChunkSize)
            break;
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.ctx, bytes, &length) != 1)
        return unreadable;

    if (task && task->wasCancelled())
        return {false, QStringLiteral("Operation cancelled")};
    const QString imageName = QFileInfo(path).fileName();
    const QString checksumName = imageName + QStringLiteral(".sha256");
    const QString line = sha256Hex(QByteArray(reinterpret_cast<const char *>(bytes), int(length)))
        + QStringLiteral("  ") + imageName + QLatin1Char('\n');
    QSaveFile out(QFileInfo(path).dir().filePath(checksumName));
    const QByteArray text = line.toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        return {false, QStringLiteral("Couldn't write the checksum file: ") + out.errorString()};
    return {true, QStringLiteral("SHA-256 saved to ") + checksumName};
}

Result checksumDisk(const QUrl &image, ProgressManager *task)
{
    return checksumImage(image, task, 96, 99);
}

} // namespace MediaVerifier
