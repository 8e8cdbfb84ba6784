// Create Disk Image, the build: the working image made bootable, then
// handed to the finishing step (AppStateDiskImageFinish.cpp).
#include "Operations/AppState.h"
#include "Discovery/InstallerPreflight.h"
#include "Operations/MediaVerifier.h"
#include "Platform/Plist.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/KeychainHelper.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

OperationError appStateError(int code, const QString &description)
{
    return OperationError{QStringLiteral("AppState"), code, description};
}

void removeQuietly(const QString &macPath)
{
    QFile::remove(SystemPaths::map(macPath));
}

// Where one build keeps its files.
struct BuildPaths {
    QString folder;         // the output folder
    QString output;         // the output file
    QString working;        // the working image
    QString copiedImage;    // the read-write copy of InstallESD.dmg
    QString rawDisk;        // the raw GPT disk of the virtual formats
    QString converting;     // what hdiutil writes before the move to the output
    QString flatExtent;     // a system-written VMDK's data
    QString mountPoint;     // "/Volumes/<name>"
};

QString withoutExtension(const QString &path)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? path : path.chopped(suffix.size() + 1);
}

// The checksum files that name the output: beside it, or beside the flat
// extent of a VMDK written by the system.
void removeChecksumFiles(const BuildPaths &paths, AppSettings::ImageFormat format)
{
    removeQuietly(paths.output + QStringLiteral(".sha256"));
    if (format == AppSettings::ImageFormat::vmdk)
        removeQuietly(paths.flatExtent + QStringLiteral(".sha256"));
}

// "hdiutil detach -force", else "diskutil unmount force"; never fails.
// False when hdiutil refused: the volume may then be unmounted, but its
// image is still attached.
bool detachOrUnmount(const QString &path)
{
    const auto detach =
        UnifiedCommandExecutor::executeAndWait(QStringLiteral("hdiutil detach %1 -force").arg(Shell::quote(path)));
    if (detach.status == 0) {
        Utilities::logDefault(QStringLiteral("Successfully unmounted '%1'").arg(path));
        return true;
    }
    const auto force =
        UnifiedCommandExecutor::executeAndWait(QStringLiteral("diskutil unmount force %1").arg(Shell::quote(path)));
    if (force.status == 0)
        Utilities::logDefault(QStringLiteral("Successfully unmounted '%1' using diskutil").arg(path));
    else
        Utilities::logError(QStringLiteral("Could not unmount '%1': %2").arg(path, force.output));
    return false;
}

} // namespace

const OperationError &AppState::operationCancelledError()
{
    static const OperationError error{QStringLiteral("AppState"), 3072, QStringLiteral("Operation cancelled")};
    return error;
}

QString AppState::fileNameComponent(const QString &installerName)
{
    QString name = installerName;
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QChar(0), QLatin1Char('-'));
    return name;
}

bool AppState::isUsableImageName(const QString &installerName)
{
    const QString name = fileNameComponent(installerName);
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

QString AppState::blankImageSize(qint64 installerSize)
{
    const qint64 bytes = installerSize + 1'073'741'824;
    return QString::number(bytes / 1'048'576 + 1500) + QLatin1Char('m');
}

QString AppState::imageLayout(AppSettings::ImageFormat format)
{
    using F = AppSettings::ImageFormat;
    return format == F::iso || format == F::cdr || format == F::dmg ? QStringLiteral("SPUD")
                                                                     : QStringLiteral("GPTSPUD");
}

std::optional<QString> AppState::virtualDiskHint(AppSettings::ImageFormat format)
{
    using F = AppSettings::ImageFormat;
    switch (format) {
    case F::vmdk:
        return QStringLiteral("Add it to the VM as an existing hard disk (SATA), use EFI firmware, and choose it as "
                              "the startup disk.");
    case F::vdi:
        return QStringLiteral("In VirtualBox: Settings › Storage › add as hard disk (SATA); System › Enable EFI; "
                              "chipset ICH9.");
    case F::vhd:
    case F::vhdx:
        return QStringLiteral("Attach as an existing hard disk; use a Generation 2 / EFI virtual machine.");
    case F::qcow2:
    case F::img:
        return QStringLiteral("Attach as a drive (virtio or SATA) with UEFI firmware (OVMF), e.g. in UTM or QEMU.");
    case F::iso:
    case F::cdr:
    case F::dmg:
        break;
    }
    return std::nullopt;
}

QString AppState::workingImagePath(const QUrl &output, const InstallerApp &installer)
{
    return QFileInfo(output.toLocalFile()).path() + QLatin1Char('/') + fileNameComponent(installer.name())
        + QStringLiteral(" (building).dmg");
}

QString AppState::conversionBase(const QUrl &output, AppSettings::ImageFormat format)
{
    const QString path = output.toLocalFile();
    const QString extension = QLatin1Char('.') + AppSettings::rawValue(format);
    const QString base = path.endsWith(extension) ? path.chopped(extension.size()) : path;
    return base + QStringLiteral(" (converting)");
}

std::optional<QString> AppState::buildDiskImage(const InstallerApp &selected, const QString &password,
                                                ProgressManager *task, const QUrl &output)
{
    using F = AppSettings::ImageFormat;
    // Its tool and files are read where they lie, not through a link that
    // may go while the build runs.
    const InstallerApp installer = selected.atRealPath();
    // The name becomes part of file names and of the mount point: it must
    // stay one path component inside the output folder.
    if (!isUsableImageName(installer.name()))
        throw appStateError(1, QStringLiteral("The installer's name can't be used as a file name"));
    const QString name = fileNameComponent(installer.name());

    BuildPaths paths;
    paths.output = output.toLocalFile();
    paths.folder = QFileInfo(paths.output).path();
    // 1. The output folder.
    if (!QDir().mkpath(SystemPaths::map(paths.folder))) {
        const int code = errno ? errno : EACCES;
        throw OperationError{QStringLiteral("NSPOSIXErrorDomain"), code,
                             QStringLiteral("The folder “%1” couldn't be created: %2")
                                 .arg(QFileInfo(paths.folder).fileName(), QString::fromLocal8Bit(strerror(code)))};
    }
    // 2. Format and working paths.
    const F format = AppSettings::imageFormat();
    paths.working = workingImagePath(output, installer);
    paths.copiedImage = withoutExtension(paths.working) + QStringLiteral("-rw.dmg");
    paths.rawDisk = paths.folder + QLatin1Char('/') + name + QStringLiteral(" (raw disk).cdr");
    paths.converting = conversionBase(output, format) + (format == F::dmg ? QStringLiteral(".dmg") : QStringLiteral(".cdr"));
    paths.flatExtent = withoutExtension(paths.output) + QStringLiteral("-flat.vmdk");
    paths.mountPoint = QStringLiteral("/Volumes/") + name;
    const QString shortName = AppSettings::shortName(format);

    // What to detach before the clean-up, when anything is attached.
    std::optional<QString> attached;
    // Whether an image may be attached without the build knowing as what:
    // an attach under way, whose outcome the build may not learn, or one
    // whose detach hdiutil refused.
    bool mayBeAttached = false;
    auto checkCancelled = [&] {
        if (task->wasCancelled())
            throw operationCancelledError();
    };

    try {
        // 3, 4.
        checkCancelled();
        task->update(2, QStringLiteral("Preparing"), QStringLiteral("Preparing workspace..."));
        removeQuietly(paths.working);
        removeQuietly(paths.output);
        // An old image's digest beside the new image would be a false one.
        removeChecksumFiles(paths, format);
        removeQuietly(paths.copiedImage);
        // Left by a build that was killed: hdiutil refuses to write over them.
        removeQuietly(paths.converting);
        removeQuietly(paths.rawDisk);

        if (!installer.isPreMavericks()) {
            const qint64 size = installer.size() + 1'073'741'824;
            checkCancelled();
            task->update(5, QStringLiteral("Creating"), QStringLiteral("Creating a blank disk image..."));
            createBlankImage(paths.working, size, name, imageLayout(format), task);
            checkCancelled();
            task->update(9, QStringLiteral("Mounting"), QStringLiteral("Mounting the disk image..."));
            mayBeAttached = true;
            mountBlankImage(paths.working, name, task);
            attached = paths.mountPoint;
            mayBeAttached = false;
            const std::optional<QString> device = DiskUtility::deviceIdentifier(paths.mountPoint);
            // createinstallmedia's erase renames the volume and so moves its
            // mount point: the device is what still names it afterwards.
            if (device)
                attached = *device;
            checkCancelled();

            task->update(10, QStringLiteral("Verifying"), QStringLiteral("Checking the installer's signature..."));
            // The installer's own tool runs as the administrator: only the
            // bundle Apple signed (or one whose certificate merely expired).
            const InstallerPreflight::Report report = InstallerPreflight::verify(installer, task);
            checkCancelled();
            task->update(10, QStringLiteral("Writing Installer"),
                         QStringLiteral("Writing the macOS installer to the disk image..."));
            if (!report.passed && !report.certificateExpired) {
                Utilities::logError(QStringLiteral("Refused to run createinstallmedia of ") + installer.path()
                                    + QStringLiteral(": ") + report.summary);
                throw appStateError(1, QStringLiteral("The installer failed its signature check: ") + report.summary);
            }
            task->beginInstallMediaBand(10, 75);
            try {
                runCreateInstallMedia(installer, name, password, task);
            } catch (...) {
                task->endInstallMediaBand();
                throw;
            }
            task->endInstallMediaBand();

            // The erase gave the volume a new name and mount point.
            std::optional<QString> moved;
            if (device)
                moved = DiskUtility::mountPoint(*device);
            const QString volumePath = moved.value_or(paths.mountPoint);
            checkCancelled();
            task->update(76, QStringLiteral("Icon"), QStringLiteral("Applying the installer icon..."));
            applyInstallerIcon(volumePath, installer);
            checkCancelled();
            task->update(78, QStringLiteral("Unmounting"), QStringLiteral("Unmounting the disk image..."));
            // diskutil's fallback unmounts the volume but leaves the image
            // attached.
            if (!detachOrUnmount(volumePath))
                mayBeAttached = true;
            attached.reset();
            checkCancelled();
            task->update(80, QStringLiteral("Converting"), QStringLiteral("Converting to %1 format...").arg(shortName));
            const std::optional<QString> summary =
                finishDiskImage(paths.working, installer, output, format, task, 80, 94);
            checkCancelled();
            return summary;
        }

        // Before 10.9: a read-write copy of the installer's InstallESD.dmg.
        const std::optional<QString> source = installer.installESDPath();
        if (!source)
            throw appStateError(1, QStringLiteral("InstallESD.dmg not found in the installer"));
        checkCancelled();
        task->update(5, QStringLiteral("Copying"), QStringLiteral("Copying the installer image..."));
        const auto copy = UnifiedCommandExecutor::executeAndWait(
            QStringLiteral("hdiutil convert %1 -format UDRW -puppetstrings -o %2")
                .arg(Shell::quote(SystemPaths::unmap(*source)), Shell::quote(paths.copiedImage)),
            UnifiedCommandExecutor::CommandType::shell(), task,
            [task](const QString &chunk) { reportInstallerImageCopyProgress(chunk, task); });
        checkCancelled();
        if (copy.status != 0)
            throw appStateError(copy.status, QStringLiteral("Failed to prepare installer image: ") + copy.output);
        task->update(47, QStringLiteral("Mounting"), QStringLiteral("Mounting the installer image..."));
        mayBeAttached = true;
        const QString device = attachImageForReading(paths.copiedImage);
        attached = device;
        mayBeAttached = false;
        checkCancelled();
        task->update(50, QStringLiteral("Renaming"), QStringLiteral("Renaming the installer volume..."));
        const auto rename = UnifiedCommandExecutor::executeAndWait(
            QStringLiteral("diskutil rename %1 %2").arg(Shell::quote(device), Shell::quote(name)),
            UnifiedCommandExecutor::CommandType::shell(), task);
        if (rename.status != 0)
            Utilities::logError(QStringLiteral("Failed to rename installer volume: ") + rename.output);
        checkCancelled();
        task->update(52, QStringLiteral("Icon"), QStringLiteral("Applying the installer icon..."));
        applyInstallerIcon(DiskUtility::mountPoint(device).value_or(paths.mountPoint), installer);
        checkCancelled();
        task->update(54, QStringLiteral("Unmounting"), QStringLiteral("Unmounting the installer image..."));
        const auto detach = UnifiedCommandExecutor::executeAndWait(
            QStringLiteral("hdiutil detach %1 -force").arg(Shell::quote(device)),
            UnifiedCommandExecutor::CommandType::shell(), task);
        attached.reset();
        if (detach.status != 0) {
            Utilities::logError(QStringLiteral("Failed to detach installer volume after rename: ") + detach.output);
            mayBeAttached = true;
        }
        checkCancelled();
        task->update(55, QStringLiteral("Converting"), QStringLiteral("Converting to %1 format...").arg(shortName));
        const std::optional<QString> summary =
            finishDiskImage(paths.copiedImage, installer, output, format, task, 55, 94);
        checkCancelled();
        return summary;
    } catch (...) {
        // Clean-up: detach, then every file this build made, and the output
        // (removed at the start in any case). A user's own "<name>.cdr"
        // beside an ISO output is not among them.
        if (attached && !detachOrUnmount(*attached))
            mayBeAttached = true;
        if (mayBeAttached)
            // An image still attached (an attach that succeeded without the
            // build learning of it, or a refused detach) would hold the file
            // that is about to be removed: detached by its device instead.
            MediaVerifier::detachImageFiles({paths.working, paths.copiedImage});
        removeQuietly(paths.working);
        removeQuietly(paths.copiedImage);
        removeQuietly(paths.output);
        removeQuietly(paths.converting);
        removeQuietly(paths.rawDisk);
        if (format == F::vmdk)
            removeQuietly(paths.flatExtent);
        // A checksum file of an output that is gone would be a false one.
        removeChecksumFiles(paths, format);
        if (task->wasCancelled())
            throw operationCancelledError();
        throw;
    }
}

void AppState::createBlankImage(const QString &path, qint64 bytes, const QString &volumeName, const QString &layout,
                                ProgressManager *task)
{
    const QString size = QString::number(bytes / 1'048'576 + 1500) + QLatin1Char('m');
    const auto result = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("hdiutil create -o %1 -size %2 -layout %3 -fs JHFS+ -volname %4")
            .arg(Shell::quote(path), size, layout, Shell::quote(volumeName)),
        UnifiedCommandExecutor::CommandType::shell(), task, [task](const QString &chunk) {
            if (!chunk.isEmpty())
                task->appendFullOutput(chunk);
        });
    if (task->wasCancelled())
        throw operationCancelledError();
    if (result.status != 0)
        throw appStateError(result.status, QStringLiteral("Failed to create DMG: ") + result.output);
}

void AppState::mountBlankImage(const QString &path, const QString &volumeName, ProgressManager *task)
{
    const auto result = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("hdiutil attach %1 -noverify -nobrowse -mountpoint %2")
            .arg(Shell::quote(path), Shell::quote(QStringLiteral("/Volumes/") + volumeName)),
        UnifiedCommandExecutor::CommandType::shell(), task, [task](const QString &chunk) {
            if (!chunk.isEmpty())
                task->appendFullOutput(chunk);
        });
    if (task->wasCancelled())
        throw operationCancelledError();
    if (result.status != 0)
        throw appStateError(result.status, QStringLiteral("Failed to mount DMG: ") + result.output);
}

void AppState::runCreateInstallMedia(const InstallerApp &installer, const QString &volumeName,
                                     const QString &password, ProgressManager *task)
{
    const QString app = SystemPaths::unmap(installer.path());
    QString command = Shell::quote(app + QStringLiteral("/Contents/Resources/createinstallmedia"))
        + QStringLiteral(" --volume ") + Shell::quote(QStringLiteral("/Volumes/") + volumeName);
    if (installer.isSierraOrEarlier())
        command += QStringLiteral(" --applicationpath ") + Shell::quote(app);
    command += QStringLiteral(" --nointeraction");
    const auto result = UnifiedCommandExecutor::executeAndWait(
        command, UnifiedCommandExecutor::CommandType::sudo(password), task,
        [task](const QString &chunk) { feedInstallMediaOutput(chunk, task); });
    if (task->wasCancelled())
        throw operationCancelledError();
    if (result.status != 0)
        throw appStateError(result.status, QStringLiteral("Failed to make DMG bootable: ")
                                               + Utilities::withoutSudoPrompt(result.output));
    KeychainHelper::saveAdminPassword(password);
}

QString AppState::attachImageForReading(const QString &path)
{
    const auto result = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("hdiutil attach %1 -nobrowse -plist").arg(Shell::quote(path)));
    if (result.status != 0)
        throw appStateError(result.status, QStringLiteral("Failed to attach disk image: ") + result.output);
    const auto parsed = Plist::parse(result.output.toUtf8());
    const OperationError unreadable = appStateError(1, QStringLiteral("Failed to parse disk image attach output"));
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
        throw unreadable;
    const QVariant entities = parsed->toMap().value(QStringLiteral("system-entities"));
    if (entities.typeId() != QMetaType::QVariantList)
        throw unreadable;
    const QVariantList list = entities.toList();
    for (const QVariant &entity : list)
        if (entity.typeId() != QMetaType::QVariantMap)
            throw unreadable;
    for (const QVariant &entity : list) {
        const QVariantMap map = entity.toMap();
        const QVariant mountPoint = map.value(QStringLiteral("mount-point"));
        const QVariant device = map.value(QStringLiteral("dev-entry"));
        if (mountPoint.typeId() == QMetaType::QString && !mountPoint.toString().isEmpty()
            && device.typeId() == QMetaType::QString)
            return device.toString();
    }
    throw appStateError(1, QStringLiteral("No mountable volume found in disk image"));
}

void AppState::unmountImage(const QString &path)
{
    detachOrUnmount(path);
}

void AppState::feedInstallMediaOutput(const QString &chunk, ProgressManager *task)
{
    // Added to the full output once: the band's parser appends it itself.
    if (task->isParsingInstallMedia() && !task->isCancelling())
        task->appendInstallMediaOutput(chunk);
    else
        task->appendFullOutput(chunk);
}

void AppState::reportInstallerImageCopyProgress(const QString &chunk, ProgressManager *task)
{
    task->handlePuppetStringsOutput(chunk, QStringLiteral("Copying installer image"), 5, 45);
}
