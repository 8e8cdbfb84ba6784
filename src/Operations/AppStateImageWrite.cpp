// Write Disk Image to USB: one image file converted once into a compressed
// temporary image, scanned for block copying, then restored with asr onto
// every chosen drive at once, each drive with its own task.
#include "Operations/AppState.h"
#include "Operations/AdministratorPasswordPrompt.h"
#include "Operations/RestoredVolume.h"

#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Platform/TemporaryFolderClaim.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>

#include <algorithm>

namespace {

// What a tool said about its failure: hdiutil's progress lines and the
// blank lines around the text say nothing about it.
QString withoutProgressLines(const QString &output)
{
    // Drops lines that start with "PERCENT:" after leading whitespace, then trims the rest. For
    // example, "PERCENT:12.5\nhdiutil: convert failed\n" becomes "hdiutil: convert failed".
    QStringList kept;
    for (const QString &line : output.split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QLatin1String("PERCENT:")))
            kept.append(line);
    return kept.join(QLatin1Char('\n')).trimmed();
}

QString friendlyText(const QString &output)
{
    return Utilities::friendlyErrorMessage(withoutProgressLines(output));
}

bool everyTaskCancelled(const QList<QPointer<ProgressManager>> &tasks)
{
    // True when each task is either gone or cancelled. A list with no tasks also gives true.
    return std::all_of(tasks.cbegin(), tasks.cend(),
                       [](const QPointer<ProgressManager> &task) { return !task || task->wasCancelled(); });
}

// Leaves the restores' group on every path out of one restore.
struct GroupLeave {
    // One permit is released per restore when this goes out of scope, including an early return or
    // a null task, so the waiting thread's count always comes out even.
    std::shared_ptr<QSemaphore> group;
    ~GroupLeave() { group->release(); }
};

} // namespace

// ---- the entry, on the main thread --------------------------------------------------

void AppState::writeImageToUSB()
{
    // One request at a time: its check, panel and confirmation are still to come.
    if (const DriveClaimPtr open = m_imageWriteRequest.lock(); open && !open->isReleased())
        return;
    // Without a single selection there is nothing to write to, even if the multi-selection is not
    // empty.
    if (!selectedDisk()) {
        showAlert(QStringLiteral("No Drive Selected"), QStringLiteral("Select the USB drive to write the image to."));
        return;
    }
    // The multi-selection is preferred. The single selection is used only when the multi-selection
    // is empty.
    const QList<DiskInfo> drives = selectedDisks().isEmpty() ? QList<DiskInfo>{*selectedDisk()} : selectedDisks();
    // Claiming now keeps other operations off these drives during the check, the panel and the
    // confirmation. A refusal has already shown its alert.
    const DriveClaimPtr claim = claimDrives(drives);
    if (!claim)
        return;
    // Held weakly. The claim passed along the chain owns it until one of the prompt callbacks
    // releases it.
    m_imageWriteRequest = claim;
    // A restore erases the target's whole partition (an APFS volume's whole
    // container): the drives are checked as Create Bootable USB checks
    // them, before an image is asked for. That needs diskutil.
    QPointer<AppState> weak(this);
    // The target checks call diskutil, so they run on a worker thread and the result is hopped
    // back to the main thread.
    Dispatch::global(
        [weak, drives, claim] {
            QList<USBTargetCheck> checks;
            for (const DiskInfo &drive : drives)
                checks.append(checkUSBTarget(drive));
            Dispatch::main([weak, checks, claim] {
                if (AppState *self = weak.data())
                    self->chooseImageToWrite(checks, claim);
            });
        },
        Dispatch::QoS::UserInitiated);
}

void AppState::chooseImageToWrite(const QList<USBTargetCheck> &checks, const DriveClaimPtr &claim)
{
    DriveClaimStep step(claim);
    // A refusal carries an alert title and message. The claim is not handed on in this case.
    if (const auto refusal = refuseUSBTargets(checks)) {
        showAlert(refusal->first, refusal->second);
        return;
    }
    // From here on the drives are the records that were checked, not the ones first selected.
    QList<DiskInfo> drives;
    for (const USBTargetCheck &check : checks)
        drives.append(check.disk);

    ModalAlert::PanelRequest panel;
    panel.kind = ModalAlert::PanelRequest::Kind::OpenFiles;
    panel.title = QStringLiteral("Choose a Disk Image to Write");
    panel.message =
        QStringLiteral("Choose an ISO, DMG or CDR image. Everything on the selected drive will be erased.");
    panel.allowedExtensions = {QStringLiteral("iso"), QStringLiteral("dmg"), QStringLiteral("cdr"),
                               QStringLiteral("img")};
    panel.allowsMultipleSelection = false;
    // Where the application saves the images it makes.
    panel.directory = SystemPaths::unmap(AppSettings::imageOutputFolder().toLocalFile());
    const QStringList chosen = ModalAlert::runPanel(panel);
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    const QString image = SystemPaths::map(chosen.first());
    const QFileInfo imageInfo(image);
    const QString fileName = imageInfo.fileName();
    // Unreadable attributes count as no size at all.
    const qint64 imageSize = imageInfo.exists() ? imageInfo.size() : 0;

    // Each drive must be at least as large as the chosen file, not the converted image. For
    // example, a 9 GB ISO is refused for an 8 GB drive before anything is erased.
    for (const DiskInfo &drive : drives) {
        if (drive.size < imageSize) {
            showAlert(QStringLiteral("Drive Too Small"), drive.volumeName + QStringLiteral(" is smaller than ") + fileName
                                                             + QStringLiteral(" (") + ByteCount::fileSize(imageSize)
                                                             + QStringLiteral(")."));
            return;
        }
    }

    QStringList listed;
    QString alsoErased;
    for (const USBTargetCheck &check : checks) {
        listed.append(check.disk.volumeName + QStringLiteral(" (") + check.disk.deviceIdentifier + QLatin1Char(')'));
        // Each check may add its own sentence about what else the restore erases on that drive.
        alsoErased += alsoErasedSentence(check);
    }
    const bool one = drives.size() == 1;
    ModalAlert::Request request;
    request.style = ModalAlert::Style::Warning;
    request.messageText = one ? QStringLiteral("Erase ") + drives.first().volumeName + QStringLiteral(" and write the image?")
                              : QStringLiteral("Erase ") + QString::number(drives.size())
                                    + QStringLiteral(" drives and write the image?");
    request.informativeText = fileName + QStringLiteral(" will be written to: ") + listed.join(QStringLiteral(", "))
        + QStringLiteral(". Everything on ") + (one ? QStringLiteral("this drive") : QStringLiteral("these drives"))
        + QStringLiteral(" will be erased.") + alsoErased;
    request.buttons = {QStringLiteral("Erase and Write"), QStringLiteral("Cancel")};
    // Only the first button, "Erase and Write", continues. Cancel and any other dismissal return
    // here.
    request.destructiveButton = 0;
    if (ModalAlert::run(request).button != 0)
        return;

    QPointer<AppState> weak(this);
    // Past this point the claim travels in both prompt callbacks, so the drives stay claimed while
    // the password prompt is open.
    step.handOn();
    // No task exists before the password: a dismissed or empty prompt ends
    // this request alone and must not complete whatever task is current.
    AdministratorPasswordPrompt::obtain(
        this, dialogParent(),
        [weak, image, drives, claim](const QString &password) {
            // Starting the write before releasing the claim creates the tasks, with their target
            // drives, synchronously. isDriveBusy therefore never sees a gap between the claim and
            // the tasks.
            resumeImageWriteAfterPassword(weak, image, drives, password);
            if (claim)
                claim->release();
        },
        [claim](const QString &) {
            if (claim)
                claim->release();
        });
}

void AppState::resumeImageWriteAfterPassword(const QPointer<AppState> &weak, const QString &image,
                                             const QList<DiskInfo> &drives, const QString &password)
{
    if (AppState *self = weak.data())
        self->beginImageWrite(image, drives, password);
}

// Creates one task per drive, in drive order, on the main thread. prepareAndWriteImage pairs
// tasks[i] with drives[i]. Each call gets its own temporary image path.
void AppState::beginImageWrite(const QString &image, const QList<DiskInfo> &drives, const QString &password)
{
    setIsCreatingUSB(true);
    // Any verify level other than off turns the post-write check on.
    const bool verify = AppSettings::verifyLevel() != AppSettings::VerifyLevel::off;
    QList<QPointer<ProgressManager>> tasks;
    for (const DiskInfo &drive : drives)
        tasks.append(makeImageWriteTask(drive, image, password));
    const QString temporaryImage = temporaryRestoreImagePath();
    Utilities::logDefault(QStringLiteral("Writing ") + QFileInfo(image).fileName() + QStringLiteral(" to ")
                          + QString::number(drives.size()) + QStringLiteral(" drive(s)"));

    QPointer<AppState> weak(this);
    Dispatch::global(
        [weak, temporaryImage, tasks, image, drives, verify, password] {
            if (AppState *self = weak.data())
                self->prepareAndWriteImage(temporaryImage, tasks, image, drives, verify, password);
        },
        Dispatch::QoS::UserInitiated);
}

// The "usb" operation type makes isDriveWriteRunning count this task. The target drive makes
// isDriveBusy report the drive until the task completes.
ProgressManager *AppState::makeImageWriteTask(const DiskInfo &drive, const QString &image, const QString &password)
{
    const QFileInfo info(image);
    ProgressManager *task = makeTask();
    task->setTaskName(QStringLiteral("Writing ") + info.fileName() + QStringLiteral(" to ") + drive.volumeName);
    task->setInstallerName(info.completeBaseName());
    task->setTargetName(drive.volumeName);
    task->setTargetDeviceIdentifier(drive.deviceIdentifier);
    task->setTargetDrive(driveNames(drive));
    task->setOperationType(QStringLiteral("usb"));
    task->setHistoryKind(HistoryEntry::Kind::restore);
    task->start(QStringLiteral("Preparing..."), false, true);
    task->setPrivilegedPassword(password);
    task->update(1, QStringLiteral("Preparing"), QStringLiteral("Preparing the image for writing..."));
    appendTask(task);
    return task;
}

QString AppState::temporaryRestoreImagePath()
{
    // The path is unique per call and matches the leftover pattern removed at launch.
    return SystemPaths::temporaryDirectory() + QStringLiteral("/FernolithRestore-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".dmg");
}

void AppState::removeLeftoverRestoreImages()
{
    // Another running copy's image looks the same: only a launch that finds
    // no other copy using the folder removes anything.
    TemporaryFolderClaim::claimRemovingLeftovers([](const QString &folder) {
        const QDir temporary(folder);
        // Hidden and System are included so the listing also returns leftovers carrying those
        // attributes.
        for (const QFileInfo &info : temporary.entryInfoList({QStringLiteral("FernolithRestore-*.dmg")},
                                                             QDir::Files | QDir::Hidden | QDir::System))
            QFile::remove(info.filePath());
    });
}

// ---- the background work ------------------------------------------------------------

void AppState::prepareAndWriteImage(const QString &temporaryImage, const QList<QPointer<ProgressManager>> &tasks,
                                    const QString &image, const QList<DiskInfo> &drives, bool verify,
                                    const QString &password)
{
    // tasks.value(0) gives a null pointer for an empty list or a destroyed first task, instead of
    // failing.
    ProgressManager *first = tasks.value(0).data();
    const QString temporaryMacPath = SystemPaths::unmap(temporaryImage);

    // Who each drive is before the long conversion: a volume that takes its
    // place meanwhile, under the same name, is then told apart.
    QList<std::optional<QString>> volumeUUIDs;
    for (const DiskInfo &drive : drives) {
        std::optional<QString> uuid;
        if (const auto info = DiskUtility::diskInfo(drive.deviceIdentifier);
            info && info->value(QStringLiteral("VolumeName")).toString() == drive.volumeName) {
            const QString text = info->value(QStringLiteral("VolumeUUID")).toString();
            if (!text.isEmpty())
                uuid = text;
        }
        volumeUUIDs.append(uuid);
    }

    // The image is converted once into a UDZO temporary for all drives. Its progress lines feed
    // every task's preparation band.
    const auto conversion = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("hdiutil convert ") + Shell::quote(SystemPaths::unmap(image))
            + QStringLiteral(" -format UDZO -puppetstrings -o ") + Shell::quote(temporaryMacPath),
        UnifiedCommandExecutor::CommandType::shell(), first,
        [tasks](const QString &chunk) { updateImagePreparationProgress(chunk, tasks); });

    auto removeTemporaryImage = [&] { QFile::remove(temporaryImage); };
    // Cancellation is checked before the status, so a conversion ended by cancelling reports as
    // cancelled, not as an unreadable image.
    if (everyTaskCancelled(tasks)) {
        failImageWrite(tasks, QStringLiteral("Operation cancelled"));
        removeTemporaryImage();
        return;
    }
    if (conversion.status != 0) {
        failImageWrite(tasks, QStringLiteral("The image couldn't be read: ") + friendlyText(conversion.output));
        removeTemporaryImage();
        return;
    }

    // 32 lies between the preparation band (2 to 30) and the write, which starts at 40.
    for (const QPointer<ProgressManager> &task : tasks)
        if (task && !task->isCancelling())
            task->update(32, QStringLiteral("Scanning"), QStringLiteral("Scanning the image for block copying..."));
    const auto scan = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("/usr/sbin/asr imagescan --source ") + Shell::quote(temporaryMacPath),
        UnifiedCommandExecutor::CommandType::shell(), first);
    if (everyTaskCancelled(tasks)) {
        failImageWrite(tasks, QStringLiteral("Operation cancelled"));
        removeTemporaryImage();
        return;
    }
    if (scan.status != 0) {
        failImageWrite(tasks, QStringLiteral("The image couldn't be prepared for writing: ") + friendlyText(scan.output));
        removeTemporaryImage();
        return;
    }

    // Every drive at once; each restore blocks only its own thread.
    QPointer<AppState> weak(this);
    // The semaphore starts at zero, each restore releases one permit, and acquire(entered) waits
    // for all of them. For example, with three tasks of which one was cancelled, entered is 2 and
    // this thread waits for two releases.
    auto group = std::make_shared<QSemaphore>(0);
    int entered = 0;
    // The index pairs each task with its drive and recorded UUID, and is bounded by both lists.
    for (qsizetype i = 0; i < tasks.size() && i < drives.size(); ++i) {
        const QPointer<ProgressManager> task = tasks.at(i);
        if (!task)
            continue;
        if (task->wasCancelled()) {
            // No restore, but still an end: the card leaves the list.
            Dispatch::main([weak, task] {
                if (weak && task)
                    weak->imageWriteCancelled(task.data());
            });
            continue;
        }
        ++entered;
        const DiskInfo drive = drives.at(i);
        const std::optional<QString> uuid = volumeUUIDs.value(i);
        Dispatch::global(
            [this, group, task, drive, temporaryImage, verify, password, uuid] {
                GroupLeave leave{group};
                if (task)
                    restoreImageToDrive(task.data(), drive, temporaryImage, verify, password, uuid);
            },
            Dispatch::QoS::UserInitiated);
    }
    // Each drive's end refreshes the drive list once the last one is in
    // (fireUSBCompletion).
    group->acquire(entered);
    // The temporary image is removed only after every restore that reads it has ended.
    removeTemporaryImage();
}

// Maps hdiutil's progress onto 2 to 30 percent for every task that still exists.
void AppState::updateImagePreparationProgress(const QString &chunk, const QList<QPointer<ProgressManager>> &tasks)
{
    for (const QPointer<ProgressManager> &task : tasks)
        if (task)
            task->handlePuppetStringsOutput(chunk, QStringLiteral("Preparing image"), 2, 30);
}

// Runs on its own worker thread. Each way it can end is handed to the main thread through
// onMainWithTask, and only the progress updates stay on the worker.
void AppState::restoreImageToDrive(ProgressManager *task, const DiskInfo &drive, const QString &temporaryImage,
                                   bool verify, const QString &password, const std::optional<QString> &volumeUUID)
{
    const QString volume = drive.volumeName;
    QPointer<ProgressManager> weakTask(task);
    auto onMain = [this, task](std::function<void(AppState *, ProgressManager *)> step) {
        onMainWithTask(task, std::move(step));
    };
    auto cancelled = [&] {
        onMain([](AppState *self, ProgressManager *t) { self->imageWriteCancelled(t); });
    };

    task->update(40, QStringLiteral("Writing"), QStringLiteral("Writing to ") + volume + QStringLiteral("..."));

    // asr erases whatever volume the target names: only the drive the user
    // confirmed, where it is mounted now.
    const std::optional<QString> target = confirmedDriveMountPoint(drive, volumeUUID);
    if (task->wasCancelled()) {
        cancelled();
        return;
    }
    if (!target) {
        Utilities::logError(volume + QStringLiteral(" (") + drive.deviceIdentifier
                            + QStringLiteral(") is no longer the confirmed drive; nothing written"));
        onMain([drive](AppState *self, ProgressManager *t) { self->imageWriteTargetChanged(t, drive); });
        return;
    }

    // The drive the write lands on, read while the target still answers:
    // an APFS target's identifier goes with its container.
    const auto whole = DiskUtility::wholeDisk(drive.deviceIdentifier);
    // The first element of wholeDisk's result is the whole-disk identifier, kept for identifying
    // and ejecting later.
    const std::optional<QString> physicalDisk = whole ? std::optional<QString>(whole->first) : std::nullopt;

    // The write fills 40 to 91 percent when a check follows, leaving room for it, and 40 to 99
    // otherwise.
    task->beginInstallMediaBand(40, verify ? 91 : 99);
    // asr's own verification is turned off, and the application's check below runs after the
    // restore instead. The command runs under sudo with the password. Output is fed through a
    // QPointer so a destroyed task is skipped.
    const auto restore = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("/usr/sbin/asr restore --source ") + Shell::quote(SystemPaths::unmap(temporaryImage))
            + QStringLiteral(" --target ") + Shell::quote(*target) + QStringLiteral(" --erase --noprompt --noverify"),
        UnifiedCommandExecutor::CommandType::sudo(password), task, [weakTask](const QString &chunk) {
            if (weakTask)
                feedInstallMediaOutput(chunk, weakTask.data());
        });
    task->endInstallMediaBand();

    // As with the conversion, cancellation wins over a failed status.
    if (task->wasCancelled()) {
        cancelled();
        return;
    }
    if (restore.status != 0) {
        const QString output = restore.output;
        onMain([drive, output](AppState *self, ProgressManager *t) { self->imageWriteFailed(t, drive, output); });
        return;
    }

    // The volume the restore produced, read before anything else can take
    // the identifier. An APFS target's old identifier and name are gone.
    const QString writtenDevice =
        RestoredVolume::identify(restore.output, SystemPaths::unmap(temporaryImage), physicalDisk)
            .value_or(drive.deviceIdentifier);
    // This record reaches imageWriteSucceeded, which passes it to fireUSBCompletion with the task.
    const std::optional<DiskInfo> written = currentVolumeRecord(writtenDevice);
    // If the written device reports no mount point, the mount point the restore targeted is
    // checked instead.
    const QString mountPoint = DiskUtility::mountPoint(writtenDevice).value_or(*target);
    const auto [passed, summary] = verifyWrittenDrive(mountPoint, task);
    // A cancel during the check ends the task as cancelled, not as written.
    if (task->wasCancelled()) {
        cancelled();
        return;
    }
    // Only a summary that did not pass fails the task. No summary means success with no
    // verification note. For example, a summary "Files match" becomes " Verified: files match.".
    if (summary && !passed) {
        const QString text = *summary;
        onMain([drive, text](AppState *self, ProgressManager *t) { self->imageWriteVerificationFailed(t, drive, text); });
        return;
    }
    QString detail = summary ? QStringLiteral(" Verified: ") + summary->toLower() + QLatin1Char('.') : QString();
    QString ejectNote;

    if (UserDefaults::standard().boolForKey(AppSettings::Keys::autoEjectUSB)) {
        task->update(-1, QStringLiteral("Ejecting"), QStringLiteral("Ejecting ") + volume + QStringLiteral("..."));
        // The whole drive where the write landed: an APFS target's old
        // identifier went with its container.
        const auto landed = DiskUtility::wholeDisk(writtenDevice);
        // The whole disk to eject is taken from the written device first, then from the one read
        // before the restore, then derived from the written identifier.
        const QString disk = landed ? landed->first : physicalDisk.value_or(wholeDiskIdentifier(writtenDevice));
        ejectNote = ejectDriveNotingFailure(disk);
    }
    onMain([drive, detail, ejectNote, written](AppState *self, ProgressManager *t) {
        // The card shows its own completion line: the drive still attached
        // is said beside it.
        t->setCompletionNote(ejectNote.trimmed());
        self->imageWriteSucceeded(t, drive, detail + ejectNote, written);
    });
}

// Returns the mount point only if the name, mount state, UUID (when one was recorded) and measured
// size all still match the confirmed drive. Any mismatch gives nullopt and nothing is written.
std::optional<QString> AppState::confirmedDriveMountPoint(const DiskInfo &drive,
                                                          const std::optional<QString> &volumeUUID)
{
    const auto info = DiskUtility::diskInfo(drive.deviceIdentifier);
    if (!info || info->value(QStringLiteral("VolumeName")).toString() != drive.volumeName)
        return std::nullopt;
    const QString mountPoint = info->value(QStringLiteral("MountPoint")).toString();
    if (mountPoint.isEmpty())
        return std::nullopt;
    if (volumeUUID && info->value(QStringLiteral("VolumeUUID")).toString() != *volumeUUID)
        return std::nullopt;
    // Measured as the drive list measured it.
    const auto sizes = DiskUtility::volumeSizes(mountPoint);
    const auto *measured = std::get_if<std::pair<qint64, qint64>>(&sizes);
    if (!measured || measured->first != drive.size)
        return std::nullopt;
    return mountPoint;
}

// ---- the ends, on the main thread ---------------------------------------------------

void AppState::failImageWrite(const QList<QPointer<ProgressManager>> &tasks, const QString &message)
{
    QPointer<AppState> weak(this);
    // The tasks are ended on the main thread. A destroyed AppState ends none.
    Dispatch::main([weak, tasks, message] {
        AppState *self = weak.data();
        if (!self)
            return;
        for (const QPointer<ProgressManager> &task : tasks) {
            // A task that has ended is never ended a second time.
            if (!task || task->isCompleted())
                continue;
            // A task cancelled during preparation ends as cancelled rather than with the failure
            // message.
            if (task->wasCancelled()) {
                self->endCancelledUSBWrite(task.data());
                continue;
            }
            task->complete(false, message);
            self->fireUSBCompletion(task->id(), false);
            self->updateUSBCreationFlag();
        }
        // The flag is updated once more after the loop, so it is refreshed even when every task
        // was skipped.
        self->updateUSBCreationFlag();
    });
}

void AppState::imageWriteCancelled(ProgressManager *task)
{
    // Cancellation shares the path used by every other USB write.
    endCancelledUSBWrite(task);
}

void AppState::imageWriteFailed(ProgressManager *task, const DiskInfo &drive, const QString &output)
{
    // The tool output is passed through friendlyText, so hdiutil or asr progress lines do not end
    // up in the message.
    task->complete(false, QStringLiteral("Writing to ") + drive.volumeName + QStringLiteral(" failed: ")
                              + friendlyText(output));
    fireUSBCompletion(task->id(), false);
    updateUSBCreationFlag();
}

void AppState::imageWriteTargetChanged(ProgressManager *task, const DiskInfo &drive)
{
    const QString volume = drive.volumeName;
    // The message asks for a refresh because the drive list no longer describes the confirmed
    // drive.
    task->complete(false, QStringLiteral("Writing to ") + volume + QStringLiteral(" failed: ") + volume
                              + QStringLiteral(" is no longer the drive that was confirmed. Refresh the drive list "
                                               "and try again."));
    fireUSBCompletion(task->id(), false);
    updateUSBCreationFlag();
}

void AppState::imageWriteVerificationFailed(ProgressManager *task, const DiskInfo &drive, const QString &summary)
{
    // The image is on the drive at this point. Only the check failed, and the message says so.
    task->complete(false, QStringLiteral("The image was written to ") + drive.volumeName
                              + QStringLiteral(", but verification failed: ") + summary);
    fireUSBCompletion(task->id(), false);
    updateUSBCreationFlag();
}

void AppState::imageWriteSucceeded(ProgressManager *task, const DiskInfo &drive, const QString &detail,
                                   const std::optional<DiskInfo> &writtenVolume)
{
    // This is the only end that passes the written volume on, so the later drive list can still
    // match the renamed drive.
    task->complete(true, QStringLiteral("Image written to ") + drive.volumeName + QLatin1Char('.') + detail);
    fireUSBCompletion(task->id(), true, writtenVolume);
    updateUSBCreationFlag();
}
