// Create Disk Image, the request: from the selected installer through the
// checks and questions to the build's own task, and the report of its end.
#include "Operations/AppState.h"

#include "Discovery/DiskUtility.h"
#include "Discovery/InstallerPreflight.h"
#include "Imaging/VirtualDiskWriter.h"
#include "Operations/AdministratorPasswordPrompt.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>

namespace {

using F = AppSettings::ImageFormat;

// 524,288,000 bytes is 500 × 1024 × 1024. Together with the 1,500,000,000 below, it is added to
// every space estimate as headroom.
constexpr qint64 kImageHeadroom = 524'288'000;
constexpr qint64 kInstallerHeadroom = 1'500'000'000;

const QString kInvalidInstaller = QStringLiteral("Invalid Installer");

// The macOS path of a file URL (a path inside the simulated Mac is taken
// back to its macOS form), without a trailing slash.
QString macPathOf(const QUrl &url)
{
    // A non-file URL contributes its path component. The path is cleaned, which also drops any
    // trailing slash.
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.path();
    return QDir::cleanPath(SystemPaths::unmap(path));
}

QString folderOf(const QUrl &output)
{
    return QFileInfo(macPathOf(output)).path();
}

QString lastComponent(const QString &macPath)
{
    return QFileInfo(macPath).fileName();
}

QString volumePathFor(const InstallerApp &installer)
{
    return QStringLiteral("/Volumes/") + AppState::fileNameComponent(installer.name());
}

bool isVirtualDiskFormat(F format)
{
    // The exact complement of the direct-route formats in the finishing step.
    return format != F::iso && format != F::cdr && format != F::dmg;
}

// Saturates instead of overflowing on absurd sizes.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    // __builtin_add_overflow returns true on overflow. The maximum value is returned then, so an
    // absurd size simply fails the space check instead of wrapping negative.
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

qint64 saturatingMultiply(qint64 a, qint64 b)
{
    qint64 product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<qint64>::max() : product;
}

} // namespace

// ---- the request ---------------------------------------------------------------

void AppState::createDiskImage()
{
    // 1. The installer.
    if (!m_selectedInstaller) {
        showAlert(QStringLiteral("Error"), QStringLiteral("No installer selected"));
        return;
    }
    // The installer is copied so that the lambdas below keep a value that does not follow later
    // changes to the selection.
    const InstallerApp installer = *m_selectedInstaller;

    // 2. What the installer's generation must contain. The name names the
    // output file and the build's volume: it must be usable as one.
    if (!isUsableImageName(installer.name())) {
        showAlert(kInvalidInstaller, QStringLiteral("Cannot create a disk image from this installer"));
        return;
    }
    // Installers newer than Mavericks need createinstallmedia inside the bundle, while older ones
    // need an InstallESD.dmg path.
    if (!installer.isPreMavericks()) {
        const QString tool = installer.path() + QStringLiteral("/Contents/Resources/createinstallmedia");
        if (!QFileInfo(SystemPaths::map(tool)).isFile()) {
            showAlert(kInvalidInstaller, QStringLiteral("Cannot create a disk image from this installer"));
            return;
        }
    } else if (!installer.installESDPath()) {
        showAlert(kInvalidInstaller, QStringLiteral("InstallESD.dmg not found in this installer"));
        return;
    }

    // 3. The installer's own check.
    if (const std::optional<QString> problem = InstallerPreflight::findProblem(installer)) {
        showAlert(QStringLiteral("Installer Problem"), *problem);
        return;
    }

    // 4. The format's tool.
    const F format = AppSettings::imageFormat();
    const QString shortName = AppSettings::shortName(format);
    // Only formats that need qemu-img are stopped here. Every other format continues even when
    // qemu-img is absent.
    if (AppSettings::needsQemuImg(format) && !VirtualDiskWriter::findQemuImg()) {
        showAlert(shortName + QStringLiteral(" Needs qemu-img"),
                  QStringLiteral("Fernolith writes %1 disks with qemu-img, which isn't installed. Install it with "
                                 "Homebrew (brew install qemu), or choose VMDK, VDI, VHD or Raw in Settings \u203A "
                                 "Disks & Images \u2014 Fernolith writes those by itself.")
                      .arg(shortName));
        return;
    }

    // Two builds of one installer would share their working files and
    // volume, and the second would unmount the first one's image.
    if (unfinishedDiskImageTask(installer.name())) {
        showAlert(QStringLiteral("Disk Image in Progress"),
                  QStringLiteral("A disk image of %1 is already being created. Wait for it to finish, then try again.")
                      .arg(installer.name()));
        return;
    }

    // 5. The file name.
    const QString extension = AppSettings::rawValue(format);
    const QString fileName = fileNameComponent(installer.name()) + QLatin1Char('.') + extension;

    // 6. The output file.
    const bool askLocation = AppSettings::askImageLocation();
    const QString folder = macPathOf(AppSettings::imageOutputFolder());
    QUrl output;
    if (!askLocation) {
        // Without a save panel, the output is a fixed path made from the configured folder and the
        // generated file name.
        output = QUrl::fromLocalFile(QDir::cleanPath(folder + QLatin1Char('/') + fileName));
    } else {
        ModalAlert::PanelRequest panel;
        panel.kind = ModalAlert::PanelRequest::Kind::Save;
        panel.title = QStringLiteral("Save Bootable ") + shortName;
        panel.suggestedName = fileName;
        panel.directory = folder;
        panel.allowedExtensions = {extension};
        const QStringList chosen = ModalAlert::runPanel(panel);
        // An empty choice means the panel was dismissed, and the request ends without an alert.
        if (chosen.isEmpty() || chosen.first().isEmpty())
            return;
        // The chosen path goes through macPathOf, so both routes produce a macOS-form path.
        output = QUrl::fromLocalFile(macPathOf(QUrl::fromLocalFile(chosen.first())));
    }

    // 7. The free space, measured off the main thread (diskutil may run);
    // then 8. the existing file and the volume in the way.
    const QUrl folderURL = QUrl::fromLocalFile(folderOf(output));
    // The QPointer lets the queued work do nothing if this AppState is destroyed before it runs.
    QPointer<AppState> weak(this);
    Dispatch::global(
        [weak, installer, output, folderURL, askLocation] {
            // The capacity lookup runs on a global queue. Only its boolean result is carried back
            // to the main thread.
            const bool hasSpace = hasSpaceForDiskImage(installer, folderURL);
            Dispatch::main([weak, installer, output, folderURL, askLocation, hasSpace] {
                AppState *self = weak.data();
                if (!self)
                    return;
                if (!hasSpace) {
                    self->showAlert(QStringLiteral("Insufficient Disk Space"),
                                    QStringLiteral("Not enough free space in %1 to create the disk image. Free up "
                                                   "some space or choose another folder in Settings \u203A Disks & "
                                                   "Images.")
                                        .arg(lastComponent(macPathOf(folderURL))));
                    return;
                }
                // The save panel has asked about replacing by itself.
                if (!askLocation && QFileInfo::exists(SystemPaths::map(macPathOf(output))))
                    self->confirmReplaceImage(installer, output);
                else
                    self->checkMountedVolume(installer, output);
            });
        },
        Dispatch::QoS::UserInitiated);
}

// Example: an installer of 12,000,000,000 bytes needs 2 × 12,000,000,000 + 2,024,288,000 =
// 26,024,288,000 bytes for ISO/CDR/DMG, or 38,024,288,000 with the factor 3 of virtual disks. A
// negative size counts as 0, leaving only the headroom.
qint64 AppState::diskImageSpaceNeeded(qint64 installerSize, AppSettings::ImageFormat format)
{
    const qint64 factor = isVirtualDiskFormat(format) ? 3 : 2;
    return saturatingAdd(saturatingMultiply(std::max<qint64>(installerSize, 0), factor),
                         kImageHeadroom + kInstallerHeadroom);
}

QString AppState::nearestExistingFolder(const QString &macPath)
{
    // Walks up until an existing folder is found. For example, "/Users/x/New/Sub" becomes
    // "/Users/x/New" and then "/Users/x". A relative path gets a leading slash, and "/" always
    // ends the walk.
    QString current = QDir::cleanPath(macPath);
    if (!current.startsWith(QLatin1Char('/')))
        current.prepend(QLatin1Char('/'));
    while (current != QLatin1String("/") && !QFileInfo::exists(SystemPaths::map(current)))
        current = QFileInfo(current).path();
    return current;
}

bool AppState::hasSpaceForDiskImage(const InstallerApp &installer, const QUrl &folder)
{
    // A folder that does not exist yet is measured at its nearest existing ancestor, which is the
    // volume it would be created on.
    const QString existing = nearestExistingFolder(macPathOf(folder));
    const std::optional<qint64> available = DiskUtility::availableCapacity(existing);
    // An unreadable capacity never blocks the request.
    if (!available)
        return true;
    // The format is read from the settings at this moment. The needed space must be strictly less
    // than the free space.
    return diskImageSpaceNeeded(installer.size(), AppSettings::imageFormat()) < *available;
}

// ---- the questions before the task ----------------------------------------------

void AppState::confirmReplaceImage(const InstallerApp &installer, const QUrl &output)
{
    // Replace continues to the mounted-volume check. Cancel ends the request with nothing started.
    const QString path = macPathOf(output);
    QPointer<AppState> weak(this);
    // The pipeline removes the old file once the build starts.
    showAlert(QStringLiteral("File Already Exists"),
              QStringLiteral("\u201C%1\u201D already exists in %2. Do you want to replace it?")
                  .arg(lastComponent(path), lastComponent(QFileInfo(path).path())),
              AlertButton::destructiveButton(QStringLiteral("Replace"),
                                             [weak, installer, output] {
                                                 if (AppState *self = weak.data())
                                                     self->checkMountedVolume(installer, output);
                                             }),
              AlertButton::cancelButton());
}

void AppState::checkMountedVolume(const InstallerApp &installer, const QUrl &output)
{
    // The build's volume is named after the installer under /Volumes. When nothing is mounted
    // there, the task starts at once; otherwise the question is queued on the main thread.
    const QString volumePath = volumePathFor(installer);
    if (!QFileInfo::exists(SystemPaths::map(volumePath))) {
        startDiskImageTask(installer, output);
        return;
    }
    QPointer<AppState> weak(this);
    Dispatch::main([weak, installer, volumePath, output] {
        if (AppState *self = weak.data())
            self->showVolumeMountedAlert(installer, volumePath, output);
    });
}

void AppState::showVolumeMountedAlert(const InstallerApp &installer, const QString &volumePath, const QUrl &output)
{
    QPointer<AppState> weak(this);
    showAlert(QStringLiteral("Volume Already Mounted"),
              QStringLiteral("A volume named '%1' is already mounted. It needs to be unmounted to create the disk "
                             "image. Do you want to continue?")
                  .arg(lastComponent(volumePath)),
              AlertButton::destructiveButton(QStringLiteral("Unmount and Continue"),
                                             [weak, installer, volumePath, output] {
                                                 if (AppState *self = weak.data())
                                                     self->unmountConflictingVolume(installer, volumePath, output);
                                             }),
              AlertButton::cancelButton());
}

void AppState::unmountConflictingVolume(const InstallerApp &installer, const QString &volumePath, const QUrl &output)
{
    Utilities::logError(QStringLiteral("Unmounting conflicting volume '%1'...").arg(volumePath));
    QPointer<AppState> weak(this);
    // The unmount runs off the main thread because executeAndWait blocks until diskutil exits.
    Dispatch::global(
        [weak, installer, volumePath, output] {
            if (AppState *self = weak.data())
                self->runVolumeUnmount(installer, volumePath, output);
        },
        Dispatch::QoS::Default);
}

void AppState::runVolumeUnmount(const InstallerApp &installer, const QString &volumePath, const QUrl &output)
{
    // A forced unmount, so open files on the conflicting volume do not hold it mounted.
    const UnifiedCommandExecutor::Result result = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("diskutil unmount force ") + Shell::quote(volumePath));
    QPointer<AppState> weak(this);
    Dispatch::main([weak, result, volumePath, installer, output] {
        if (AppState *self = weak.data())
            self->handleVolumeUnmountResult(result.status, result.output, volumePath, installer, output);
    });
}

void AppState::handleVolumeUnmountResult(qint32 status, const QString &commandOutput, const QString &volumePath,
                                         const InstallerApp &installer, const QUrl &output)
{
    // Only status 0 starts the build. Any other status shows an alert and ends the request, with
    // no task created.
    if (status == 0) {
        Utilities::logDefault(QStringLiteral("Successfully unmounted '%1'").arg(volumePath));
        startDiskImageTask(installer, output);
        return;
    }
    Utilities::logError(QStringLiteral("Failed to unmount: ") + commandOutput);
    showAlert(QStringLiteral("Unmount Failed"),
              QStringLiteral("Could not unmount the volume '%1'. Please unmount it manually and try again.")
                  .arg(lastComponent(volumePath)));
}

// ---- the task -------------------------------------------------------------------

ProgressManager *AppState::unfinishedDiskImageTask(const QString &installerName) const
{
    // Matches unfinished tasks of type "iso" whose installer names reduce to the same file-name
    // component. Two different names with equal components would share working files, so they
    // count as one.
    const QString name = fileNameComponent(installerName);
    for (ProgressManager *task : m_activeTasks)
        if (task->operationType() == QLatin1String("iso") && !task->isCompleted()
            && fileNameComponent(task->installerName()) == name)
            return task;
    return nullptr;
}

void AppState::startDiskImageTask(const InstallerApp &installer, const QUrl &output)
{
    // Two requests of one installer may both have been waiting in their
    // questions: only the first one builds.
    if (unfinishedDiskImageTask(installer.name())) {
        showAlert(QStringLiteral("Disk Image in Progress"),
                  QStringLiteral("A disk image of %1 is already being created. Wait for it to finish, then try again.")
                      .arg(installer.name()));
        return;
    }
    // The flag is raised before the task exists. updateISOCreationFlag recomputes it from the task
    // list once a task ends.
    setIsCreatingISO(true);

    const QString outputPath = macPathOf(output);
    ProgressManager *task = makeTask();
    task->setTaskName(QStringLiteral("Creating ") + AppSettings::shortName(AppSettings::imageFormat())
                      + QStringLiteral(" for ") + installer.name());
    task->setInstallerName(installer.name());
    // The card's target is the output folder's last component, not the file name.
    task->setTargetName(lastComponent(QFileInfo(outputPath).path()));
    task->setInstaller(std::make_shared<const InstallerApp>(installer));
    task->setOperationType(QStringLiteral("iso"));
    // The file as this machine names it, for revealing it later.
    task->setOutputFileURL(QUrl::fromLocalFile(SystemPaths::map(outputPath)));
    task->start(QStringLiteral("Preparing disk image creation..."), false, false);
    appendTask(task);

    // The saved password first, the dialog only when none is saved. A
    // dialog answered without a password ends this task, not the current one.
    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    // Both callbacks check both weak pointers, because the task may have been removed or the state
    // destroyed while the password was being obtained.
    AdministratorPasswordPrompt::obtain(
        this, dialogParent(),
        [weak, weakTask, installer, output](const QString &password) {
            AppState *self = weak.data();
            if (self && weakTask)
                self->continueDiskImageTask(password, installer, weakTask.data(), output);
        },
        [weak, weakTask](const QString &message) {
            AppState *self = weak.data();
            if (self && weakTask)
                self->endDiskImageTaskWithoutPassword(weakTask.data(), message);
        });
}

void AppState::continueDiskImageTask(const QString &password, const InstallerApp &installer, ProgressManager *task,
                                     const QUrl &output)
{
    // The password is stored on the task first. The build then runs on a global queue, so the main
    // thread is not blocked.
    task->setPrivilegedPassword(password);
    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    Dispatch::global(
        [weak, weakTask, installer, password, output] {
            AppState *self = weak.data();
            if (self && weakTask)
                self->runDiskImageJob(installer, password, weakTask.data(), output);
        },
        Dispatch::QoS::Default);
}

void AppState::endDiskImageTaskWithoutPassword(ProgressManager *task, const QString &message)
{
    // Both outcomes complete the task as failed. Only a dismissal also removes its card.
    task->complete(false, message);
    // Dismissed: gone like a cancelled build; left empty: a failed card.
    if (message == AdministratorPasswordPrompt::kOperationCancelled)
        removeTask(task->id());
    QPointer<AppState> weak(this);
    // After the completion above has been recorded.
    Dispatch::main([weak] {
        if (AppState *self = weak.data())
            self->updateISOCreationFlag();
    });
}

void AppState::runDiskImageJob(const InstallerApp &installer, const QString &password, ProgressManager *task,
                               const QUrl &output)
{
    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    // On the main thread: the report, then the flag. The task records its
    // completion on a later turn; the flag is queued behind that.
    auto finish = [weak, weakTask](const std::function<void(AppState *, ProgressManager *)> &report) {
        Dispatch::main([weak, weakTask, report] {
            AppState *self = weak.data();
            if (!self)
                return;
            if (weakTask)
                report(self, weakTask.data());
            Dispatch::main([weak] {
                if (AppState *self = weak.data())
                    self->updateISOCreationFlag();
            });
        });
    };
    try {
        // The build reads the setting as it starts; it may change while the
        // build runs, and the message names what was built.
        const F format = AppSettings::imageFormat();
        const std::optional<QString> summary = buildDiskImage(installer, password, task, output);
        finish([output, summary, format](AppState *self, ProgressManager *t) {
            self->reportDiskImageSuccess(output, summary, t, format);
        });
    } catch (const OperationError &error) {
        // A build counts as cancelled when the task was flagged or the error carries the
        // cancellation code.
        const bool cancelled = task->wasCancelled() || error.code == operationCancelledError().code;
        finish([cancelled, error](AppState *self, ProgressManager *t) {
            self->reportDiskImageFailure(cancelled, t, error);
        });
    } catch (const std::exception &exception) {
        // Any other exception becomes an AppState error with code 1 and the exception's text.
        const OperationError error{QStringLiteral("AppState"), 1, QString::fromLocal8Bit(exception.what())};
        const bool cancelled = task->wasCancelled();
        finish([cancelled, error](AppState *self, ProgressManager *t) {
            self->reportDiskImageFailure(cancelled, t, error);
        });
    }
}

void AppState::reportDiskImageSuccess(const QUrl &output, const std::optional<QString> &summary,
                                      ProgressManager *task, std::optional<AppSettings::ImageFormat> builtFormat)
{
    const QString path = macPathOf(output);
    // Without a recorded format, the current setting is used. The message is "Bootable <short
    // name> saved to <folder>", followed by " — <summary>" when a summary exists.
    const F format = builtFormat.value_or(AppSettings::imageFormat());
    QString message = QStringLiteral("Bootable ") + AppSettings::shortName(format) + QStringLiteral(" saved to ")
        + lastComponent(QFileInfo(path).path());
    if (summary)
        message += QStringLiteral(" \u2014 ") + *summary;
    task->complete(true, message);
}

void AppState::reportDiskImageFailure(bool cancelled, ProgressManager *task, const OperationError &error)
{
    // Failures stay as failed cards with the error's description. Cancelled builds get the
    // cancellation text and are removed.
    if (!cancelled) {
        task->complete(false, error.description);
        return;
    }
    task->complete(false, operationCancelledError().description);
    removeTask(task->id());
}

void AppState::updateISOCreationFlag()
{
    bool running = false;
    // The flag stays raised while any unfinished "iso" task remains, so ending one of two builds
    // leaves it set.
    for (ProgressManager *task : std::as_const(m_activeTasks))
        if (task->operationType() == QLatin1String("iso") && !task->isCompleted())
            running = true;
    setIsCreatingISO(running);
}
