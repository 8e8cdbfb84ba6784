// Multi-installer drives, the job: one task per installer, the drive
// repartitioned with diskutil under sudo, the new volumes written one after
// another by the install-media writer, then the "Untitled" volume, the
// eject and one summary notification.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"
#include "Platform/Shell.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/HistoryStore.h"
#include "Services/NotificationPresenter.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QSet>
#include <QThread>

// Shared state of one job, held through a shared pointer that each step captures, so it outlives
// every hop between the main thread and background threads. installers, partitionBytes,
// volumeNames, tasks and volumeDevices are all indexed by volume position, so entry i of each
// belongs to the same volume. Everything except volumeDevices is filled on the main thread before
// the first background step starts.
struct AppState::MultiInstallerJob {
    QList<InstallerApp> installers;
    // One size in bytes per installer. The job returns before doing anything if there are fewer
    // sizes than installers, and it ignores any extra sizes.
    QList<qint64> partitionBytes;
    qint64 usedBytes = 0;
    // Compared with MultiInstallerSizing::kUntitledThreshold. When it reaches the threshold, the
    // partition command leaves free space, and an Untitled volume may be made from that space at
    // the end.
    qint64 remainingBytes = 0;
    DiskInfo disk;
    QString wholeDisk;
    // A partition scope splits scope.partitionIdentifier with splitPartition. Any other kind
    // repartitions the whole drive with partitionDisk.
    MultiInstallerScope scope;
    // Given to every sudo command and to every task, including the Untitled task.
    QString password;
    // When this is empty, multiInstallerDriveChange stops after the volume, drive and partition
    // checks and skips the size checks.
    std::optional<DiskUtility::MultiInstallerTarget> confirmedTarget;
    // These names appear unquoted in the diskutil command and are then looked up again under
    // /Volumes to find each new volume's device.
    QStringList volumeNames;
    // One task per installer, in the same order. The first task runs the shared unmount and
    // partition commands, and its cancel flag stands for the whole job until partitioning is done.
    QList<ProgressManager *> tasks;
    // Known once the drive is partitioned (set on the main thread).
    QStringList volumeDevices;

    // The installer count sets the number of volumes; tasks and volumeNames hold the same number
    // of entries.
    int count() const { return int(installers.size()); }
};

namespace {

// The job's drive: the volume's names, and the whole drive it partitions,
// which is a physical disk. Made alike at the start and at the end.
DriveNames jobDrive(const DiskInfo &disk, const QString &wholeDisk)
{
    // Each name is added at most once, thanks to the contains checks. holdDrive at the start and
    // releaseDrive at the end therefore receive equal lists.
    DriveNames drive = disk.driveNames();
    if (!drive.wholeDisks.contains(wholeDisk))
        drive.wholeDisks.append(wholeDisk);
    if (!drive.physicalDisks.contains(wholeDisk))
        drive.physicalDisks.append(wholeDisk);
    return drive;
}

// Up to 20 lookups with a pause after each one except the last, so the wait for mounts spans about
// 19 × 500 ms = 9.5 s plus the time the lookups take.
constexpr int kVolumeLookups = 20;
constexpr unsigned long kVolumeLookupPauseMs = 500;

// Shared completion message for tasks that end because of a cancel.
const QString kCancelled = QStringLiteral("Operation cancelled");

// A line of the task's log written by the job itself, stamped like the
// task's own log lines.
void fullOutputLine(ProgressManager *task, const QString &line)
{
    // The time uses a fixed HH:mm:ss pattern in local time, giving lines such as "[hh:mm:ss]
    // Partitioning finished".
    const QString stamp = QLocale().toString(task->now().toLocalTime(), QStringLiteral("HH:mm:ss"));
    task->appendFullOutput(QLatin1Char('[') + stamp + QStringLiteral("] ") + line + QLatin1Char('\n'));
}

// wasCancelled is main-thread state; background steps ask there.
bool wasCancelled(ProgressManager *task)
{
    // A blocking queued call made from the main thread would wait on itself and never return, so
    // the main thread reads the flag directly.
    if (Dispatch::isMainThread())
        return task->wasCancelled();
    // Capturing the local by reference is sound here because the caller stays blocked until the
    // main thread has run the lambda.
    bool cancelled = false;
    QMetaObject::invokeMethod(
        task, [task, &cancelled] { cancelled = task->wasCancelled(); }, Qt::BlockingQueuedConnection);
    return cancelled;
}

// Runs the command under sudo with the password and waits for it to finish. Streamed output lines
// are dropped; callers read only result.output and result.status.
UnifiedCommandExecutor::Result runPrivileged(const QString &command, const QString &password, ProgressManager *task)
{
    return UnifiedCommandExecutor::executeAndWait(command, UnifiedCommandExecutor::CommandType::sudo(password), task,
                                                  [](const QString &) {});
}

// The volume names of one job: one suffix of four upper-case hexadecimal
// digits shared by all of them.
QStringList makeVolumeNames(int count)
{
    // The start of a random UUID's text is hex digits, so the suffix has four upper-case hex
    // characters. Volume numbers are 1-based: three installers give INSTALL1-<suffix>,
    // INSTALL2-<suffix> and INSTALL3-<suffix>.
    const QString suffix = QUuid::createUuid().toString(QUuid::WithoutBraces).left(4).toUpper();
    QStringList names;
    for (int i = 1; i <= count; ++i)
        names.append(QStringLiteral("INSTALL%1-%2").arg(i).arg(suffix));
    return names;
}

} // namespace

// ---- start --------------------------------------------------------------------

// Without the layout that was confirmed: only the volume, its drive and its
// partition are compared before partitioning.
void AppState::startMultiInstallerJob(const QList<InstallerApp> &installers, const QList<qint64> &partitionBytes,
                                      qint64 usedBytes, qint64 remainingBytes, const DiskInfo &disk,
                                      const QString &wholeDisk, const MultiInstallerScope &scope,
                                      const QString &password)
{
    // Passing no confirmed target limits the pre-erase check to the volume, its drive and its
    // partition.
    startMultiInstallerJob(installers, partitionBytes, usedBytes, remainingBytes, disk, wholeDisk, scope, password,
                           std::nullopt);
}

void AppState::startMultiInstallerJob(const QList<InstallerApp> &installers, const QList<qint64> &partitionBytes,
                                      qint64 usedBytes, qint64 remainingBytes, const DiskInfo &disk,
                                      const QString &wholeDisk, const MultiInstallerScope &scope,
                                      const QString &password,
                                      const std::optional<DiskUtility::MultiInstallerTarget> &confirmedTarget)
{
    // The job returns with no task, no flag change and no drive held when there is no installer or
    // too few sizes.
    if (installers.isEmpty() || partitionBytes.size() < installers.size())
        return;
    setIsCreatingUSB(true);
    // Until it finishes, other writes that end leave the drive list to it.
    ++m_runningMultiInstallerJobs;
    // Its end (the Untitled volume, the eject) runs without a task of its own.
    const DriveNames drive = jobDrive(disk, wholeDisk);
    // finishMultiInstallerJob releases these same names and decrements the counter. Every path in
    // this file that ends the job while AppState still exists reaches it through
    // concludeMultiInstallerJob.
    holdDrive(drive);

    // A shared pointer is used because the background and main-thread steps each capture the job,
    // and it must outlive all of them.
    auto job = std::make_shared<MultiInstallerJob>();
    // Read where they lie: a link on the way may lie on the erased drive.
    for (const InstallerApp &installer : installers)
        job->installers.append(installer.atRealPath());
    job->partitionBytes = partitionBytes;
    job->usedBytes = usedBytes;
    job->remainingBytes = remainingBytes;
    job->disk = disk;
    job->wholeDisk = wholeDisk;
    job->scope = scope;
    job->password = password;
    job->confirmedTarget = confirmedTarget;
    // The names are made once here, so the partition command and the later mount lookups use the
    // same strings.
    job->volumeNames = makeVolumeNames(job->count());

    const int n = job->count();
    const QString volume = disk.volumeName;
    const bool verifying = AppSettings::verifyLevel() != AppSettings::VerifyLevel::off;
    for (int i = 0; i < n; ++i) {
        const InstallerApp &installer = installers.at(i);
        ProgressManager *task = makeTask();
        // With one installer the name reads "Creating <installer> on <volume>". With several it
        // reads "Volume 2 of 3: <installer>".
        task->setTaskName(n == 1 ? QStringLiteral("Creating ") + installer.name() + QStringLiteral(" on ") + volume
                                 : QStringLiteral("Volume %1 of %2: ").arg(i + 1).arg(n) + installer.name());
        task->setInstallerName(installer.name());
        task->setTargetName(volume);
        task->setTargetDeviceIdentifier(wholeDisk);
        task->setTargetDrive(drive);
        // The task is given the installer as passed in. The writer later uses the real-path copy
        // held in job->installers.
        task->setInstaller(std::make_shared<const InstallerApp>(installer));
        task->setOperationType(QStringLiteral("usb"));
        task->setHistoryKind(n == 1 ? HistoryEntry::Kind::usb : HistoryEntry::Kind::multiInstaller);
        // The job posts one summary notification of its own.
        task->setSuppressNotification(true);
        task->start(QStringLiteral("Waiting..."), false, true);
        task->setPrivilegedPassword(password);
        // Only the first task describes the partitioning step, worded according to the scope; the
        // other tasks show that they are waiting.
        QString phase = QStringLiteral("Waiting for the previous volume...");
        if (i == 0)
            phase = scope.kind == MultiInstallerScope::Kind::partition
                ? QStringLiteral("Splitting ") + volume + QStringLiteral(" into new volumes...")
                : QStringLiteral("Partitioning the drive...");
        task->update(0, QStringLiteral("Waiting"), phase);
        // The band is set only when verification is on.
        if (verifying)
            task->beginInstallMediaBand(0, 91);
        appendTask(task);
        job->tasks.append(task);
    }

    QPointer<AppState> weak(this);
    // Partitioning runs off the main thread. If AppState is destroyed before that step runs,
    // nothing is done.
    Dispatch::global(
        [weak, job] {
            if (AppState *self = weak.data())
                self->partitionDrive(job);
        },
        Dispatch::QoS::UserInitiated);
}

// ---- partitioning (background) --------------------------------------------------

void AppState::partitionDrive(const MultiInstallerJobPtr &job)
{
    QPointer<AppState> weak(this);
    const int n = job->count();
    // This choice decides both the extra free-space entry and whether the last volume takes the
    // rest of the space with "R".
    const bool keepFreeSpace = job->remainingBytes >= MultiInstallerSizing::kUntitledThreshold;
    ProgressManager *first = job->tasks.first();

    QStringList entries;
    for (int i = 0; i < n; ++i) {
        // Without free space, the last volume takes the rest with "R". Every other size is rounded
        // up to whole decimal megabytes: 8,000,000,001 bytes becomes (8,000,000,001 + 999,999) /
        // 1,000,000 = 8001, so "8001M", never less than the size asked for.
        const QString size = i == n - 1 && !keepFreeSpace
            ? QStringLiteral("R")
            : QString::number((job->partitionBytes.at(i) + 999'999) / 1'000'000) + QLatin1Char('M');
        // An entry reads "JHFS+ INSTALL1-<suffix> 8001M". The generated names contain no spaces,
        // so they need no quoting.
        entries.append(QStringLiteral("JHFS+ ") + job->volumeNames.at(i) + QLatin1Char(' ') + size);
    }
    // The rest stays unallocated until the "Untitled" volume is made in it.
    if (keepFreeSpace)
        entries.append(Shell::quote(QStringLiteral("Free Space")) + QStringLiteral(" %noformat% R"));

    for (ProgressManager *task : job->tasks)
        task->log(QStringLiteral("Preparing %1 (%2) for %3 installers").arg(job->disk.volumeName, job->wholeDisk).arg(n));

    const bool partitionScope = job->scope.kind == MultiInstallerScope::Kind::partition;
    const QString partition = job->scope.partitionIdentifier;

    // No volume may be written from an installer that the erase takes
    // with it, nor from one whose drive is unknown (that erase would be a
    // guess): then nothing is unmounted or erased at all.
    const ErasedInstallers taken = installersErasedWith(job->installers, job->wholeDisk, job->scope);
    if (!taken.erased.isEmpty() || !taken.undetermined.isEmpty()) {
        // When some installers are known to be erased and others are undetermined, the message
        // names only the erased ones.
        const bool known = !taken.erased.isEmpty();
        QStringList names;
        for (const InstallerApp &installer : known ? taken.erased : taken.undetermined)
            names.append(installer.name());
        const bool one = names.size() == 1;
        // The text names the partition in partition scope and the whole drive otherwise, matching
        // what the command would erase.
        const QString erased = partitionScope
            ? job->disk.volumeName + QStringLiteral(" (") + partition + QLatin1Char(')')
            : QStringLiteral("the drive that holds ") + job->disk.volumeName + QStringLiteral(" (") + job->wholeDisk
                + QLatin1Char(')');
        const QString installersWord = one ? QStringLiteral("installer") : QStringLiteral("installers");
        const QString message = known
            ? names.join(QStringLiteral(", ")) + (one ? QStringLiteral(" is") : QStringLiteral(" are"))
                + QStringLiteral(" stored on ") + erased + QStringLiteral(", which this job erases. Nothing was erased; copy the ")
                + installersWord + QStringLiteral(" to another drive and try again.")
            : QStringLiteral("diskutil couldn't tell which drive holds ") + names.join(QStringLiteral(", "))
                + QStringLiteral(", so erasing ") + erased + QStringLiteral(" might take ")
                + (one ? QStringLiteral("it") : QStringLiteral("them"))
                + QStringLiteral(". Nothing was erased; try again, or copy the ") + installersWord
                + QStringLiteral(" to another drive first.");
        // The message is built on this background thread. Ending the tasks happens on the main
        // thread.
        Dispatch::main([weak, job, message] {
            if (AppState *self = weak.data())
                self->endJobBeforeErase(job, message);
        });
        return;
    }
    // A volume that stays mounted makes the partitioning fail, which is
    // reported there; the unmount's own result is not needed.
    if (partitionScope) {
        first->log(QStringLiteral("Unmounting ") + partition);
        // A force unmount is run and its status is not checked; the first task carries the
        // command's output.
        runPrivileged(QStringLiteral("diskutil unmount force ") + Shell::quote(partition), job->password, first);
    } else {
        first->log(QStringLiteral("Unmounting every volume on ") + job->wholeDisk);
        runPrivileged(QStringLiteral("diskutil unmountDisk force ") + Shell::quote(job->wholeDisk), job->password,
                      first);
    }

    // An example with two installers, free space and partition scope: "diskutil splitPartition
    // <quoted partition> 3 JHFS+ INSTALL1-<suffix> 8001M JHFS+ INSTALL2-<suffix> 9001M <quoted
    // Free Space> %noformat% R". The count includes the free-space entry, and the whole-disk form
    // adds GPT before the entries.
    const QString command = partitionScope
        ? QStringLiteral("diskutil splitPartition ") + Shell::quote(partition) + QLatin1Char(' ')
            + QString::number(entries.size()) + QLatin1Char(' ') + entries.join(QLatin1Char(' '))
        : QStringLiteral("diskutil partitionDisk ") + Shell::quote(job->wholeDisk) + QLatin1Char(' ')
            + QString::number(entries.size()) + QStringLiteral(" GPT ") + entries.join(QLatin1Char(' '));

    // If AppState is gone after the unmount, the job stops here and nothing has been erased.
    if (!weak)
        return;
    // This is the last point where a cancel stops the job before anything is erased; after it, the
    // partition command runs to completion.
    if (wasCancelled(first)) {
        Dispatch::main([weak, job] {
            if (AppState *self = weak.data())
                self->endCancelledPartitioning(job);
        });
        return;
    }

    // The drive may have been swapped or changed since the user confirmed
    // the plan: nothing is erased then.
    if (const auto change = multiInstallerDriveChange(job->disk, job->wholeDisk, job->scope, job->confirmedTarget)) {
        const QString reason = *change;
        Dispatch::main([weak, job, reason] {
            if (AppState *self = weak.data())
                self->endChangedDrive(job, reason);
        });
        return;
    }

    // Every task's log records the command, even though only the first task runs it.
    for (ProgressManager *task : job->tasks)
        fullOutputLine(task, QStringLiteral("Running: ") + command);
    // The command runs once, under the first task. Its output is then copied into each task's log.
    const UnifiedCommandExecutor::Result result = runPrivileged(command, job->password, first);
    if (!weak)
        return;
    for (ProgressManager *task : job->tasks) {
        task->appendFullOutput(result.output + QLatin1Char('\n'));
        fullOutputLine(task, result.status == 0 ? QStringLiteral("Partitioning finished")
                                                : QStringLiteral("Partitioning failed (exit %1)").arg(result.status));
    }

    // The list starts with n empty strings, and slot i receives volume i's device. A slot still
    // empty afterwards means that volume was not found.
    QStringList devices(n);
    if (result.status == 0) {
        for (ProgressManager *task : job->tasks)
            fullOutputLine(task, QStringLiteral("Waiting for the new volumes to mount"));
        // Each pass looks up only the volumes still missing. The loop stops as soon as all are
        // found, or after the last attempt without pausing again.
        for (int attempt = 1; attempt <= kVolumeLookups; ++attempt) {
            bool missing = false;
            for (int i = 0; i < n; ++i) {
                if (!devices.at(i).isEmpty())
                    continue;
                if (const auto device = DiskUtility::deviceIdentifier(QStringLiteral("/Volumes/") + job->volumeNames.at(i)))
                    devices[i] = *device;
                else
                    missing = true;
            }
            if (!missing || attempt == kVolumeLookups)
                break;
            QThread::msleep(kVolumeLookupPauseMs);
        }
        // The drive's slices follow its EFI partition in order; a slice is
        // taken only when it carries the volume's own name.
        if (!partitionScope) {
            for (int i = 0; i < n; ++i)
                if (devices.at(i).isEmpty())
                    if (const auto device = verifiedFallbackDevice(job->wholeDisk, i, job->volumeNames.at(i)))
                        devices[i] = *device;
        }
    }
    // Only the devices that were found are kept, so fewer than n entries tells
    // handlePartitionResult that at least one volume is missing.
    QStringList found;
    for (int i = 0; i < n; ++i) {
        fullOutputLine(job->tasks.at(i), QStringLiteral("Volume %1 is %2")
                                             .arg(job->volumeNames.at(i),
                                                  devices.at(i).isEmpty() ? QStringLiteral("not found") : devices.at(i)));
        if (!devices.at(i).isEmpty())
            found.append(devices.at(i));
    }

    // The result fields are copied into values the main-thread lambda can capture.
    const qint32 status = result.status;
    const QString output = result.output;
    Dispatch::main([weak, job, status, output, found] {
        if (AppState *self = weak.data())
            self->handlePartitionResult(job, status, output, found);
    });
}

// Index 0 on "disk4" gives "disk4s2", and index 1 gives "disk4s3". The slice is accepted only if
// diskutil reports it with exactly the expected volume name.
std::optional<QString> AppState::verifiedFallbackDevice(const QString &wholeDisk, int index, const QString &volumeName)
{
    const QString device = wholeDisk + QStringLiteral("s%1").arg(index + 2);
    const auto info = DiskUtility::diskInfo(device);
    if (!info || info->value(QStringLiteral("VolumeName")).toString() != volumeName)
        return std::nullopt;
    return device;
}

// Runs on the partitioning thread and returns either the first difference found as text or
// nothing. The checks run in this order: the identifier still names the volume, the whole disk is
// unchanged, and in partition scope the partition is unchanged. With a confirmed target it then
// also checks that the layout is readable, the drive's size, the partition, and in partition scope
// the partition's size.
std::optional<QString> AppState::multiInstallerDriveChange(
    const DiskInfo &disk, const QString &wholeDisk, const MultiInstallerScope &scope,
    const std::optional<DiskUtility::MultiInstallerTarget> &confirmedTarget)
{
    const auto info = DiskUtility::diskInfo(disk.deviceIdentifier);
    if (!info || info->value(QStringLiteral("VolumeName")).toString() != disk.volumeName)
        return QStringLiteral("%1 is no longer the volume %2").arg(disk.deviceIdentifier, disk.volumeName);

    const auto now = DiskUtility::multiInstallerTarget(disk.deviceIdentifier);
    // If the target layout cannot be read, the whole disk is derived from the volume's identifier
    // instead.
    const QString nowWhole = now ? now->wholeDisk : wholeDiskIdentifier(disk.deviceIdentifier);
    if (nowWhole != wholeDisk)
        return QStringLiteral("%1 is now on %2, not %3").arg(disk.volumeName, nowWhole, wholeDisk);
    // In partition scope an unreadable target fails this check even when no confirmed target was
    // given.
    if (scope.kind == MultiInstallerScope::Kind::partition
        && (!now || now->partition != std::optional<QString>(scope.partitionIdentifier)))
        return QStringLiteral("%1 is no longer on the partition %2").arg(disk.volumeName, scope.partitionIdentifier);
    if (!confirmedTarget)
        return std::nullopt;
    if (!now)
        return QStringLiteral("the layout of %1 can no longer be read").arg(wholeDisk);
    // Sizes must match to the byte.
    if (now->wholeDiskSize != confirmedTarget->wholeDiskSize)
        return QStringLiteral("%1 now holds %2 bytes, not %3")
            .arg(wholeDisk)
            .arg(now->wholeDiskSize)
            .arg(confirmedTarget->wholeDiskSize);
    // The partition is compared in whole-disk scope too.
    if (now->partition != confirmedTarget->partition)
        return QStringLiteral("%1 is no longer on the partition that was confirmed").arg(disk.volumeName);
    if (scope.kind == MultiInstallerScope::Kind::partition && now->partitionSize != confirmedTarget->partitionSize)
        return QStringLiteral("%1 now holds %2 bytes, not %3")
            .arg(scope.partitionIdentifier)
            .arg(now->partitionSize)
            .arg(confirmedTarget->partitionSize);
    return std::nullopt;
}

// ---- partitioning ends (main thread) --------------------------------------------

void AppState::endCancelledPartitioning(const MultiInstallerJobPtr &job)
{
    // The cancelled tasks are completed and then removed from the task list.
    for (ProgressManager *task : job->tasks) {
        task->complete(false, kCancelled);
        removeTask(task->id());
    }
    // Passing written 0, no Untitled and cancelled true skips the eject and the summary
    // notification.
    concludeMultiInstallerJob(job->tasks, job->disk, job->wholeDisk, 0, job->count(), false, job->password, true,
                              std::nullopt);
}

void AppState::endChangedDrive(const MultiInstallerJobPtr &job, const QString &reason)
{
    // Each task's log records the reason before the shared message ends the tasks.
    for (ProgressManager *task : job->tasks)
        task->log(QStringLiteral("The drive changed since it was confirmed: ") + reason);
    endJobBeforeErase(job, job->disk.volumeName + QStringLiteral(" is no longer the drive that was confirmed (")
                               + reason + QStringLiteral("). Nothing was erased; check the drive and try again."));
}

// Unlike a cancel, this path keeps the tasks in the list and fires their completions.
void AppState::endJobBeforeErase(const MultiInstallerJobPtr &job, const QString &message)
{
    Utilities::logError(QStringLiteral("Multi-installer job stopped before partitioning: ") + message);
    for (ProgressManager *task : job->tasks) {
        task->complete(false, message);
        fireUSBCompletion(task->id(), false);
    }
    updateUSBCreationFlag();
    // Whatever now answers to the identifier is not ejected.
    concludeMultiInstallerJob(job->tasks, job->disk, job->wholeDisk, 0, job->count(), false, job->password, false,
                              std::nullopt, false);
}

void AppState::handlePartitionResult(const MultiInstallerJobPtr &job, qint32 status, const QString &output,
                                     const QStringList &volumeDevices)
{
    const int n = job->count();
    // Read here on the main thread, so a cancel made while the partition command ran is still
    // seen.
    const bool cancelled = job->tasks.first()->wasCancelled();
    // The job goes on only when diskutil succeeded, there was no cancel and every volume was
    // found. The first volume then starts with none written.
    if (status == 0 && !cancelled && volumeDevices.size() == n) {
        job->volumeDevices = volumeDevices;
        job->tasks.first()->log(QStringLiteral("Starting volume 1 of %1 on %2").arg(n).arg(volumeDevices.first()));
        startMultiInstallerVolume(job, 0, 0);
        return;
    }

    // A nonzero exit shows diskutil's cleaned output. A zero exit with missing volumes gets the
    // second message. A cancel uses neither message.
    const QString message = status != 0
        ? QStringLiteral("Couldn't create the new volumes: ") + Utilities::cleanOutput(output, 3)
        : QStringLiteral("The new volumes were created but couldn't be found. Refresh the disk list and check the "
                         "drive in Disk Utility.");
    for (ProgressManager *task : job->tasks) {
        if (cancelled) {
            task->complete(false, kCancelled);
            removeTask(task->id());
        } else {
            task->complete(false, message);
            fireUSBCompletion(task->id(), false);
            updateUSBCreationFlag();
        }
    }
    // The flag passed here decides whether the eject and the notification happen.
    concludeMultiInstallerJob(job->tasks, job->disk, job->wholeDisk, 0, n, false, job->password, cancelled,
                              std::nullopt);
}

// ---- the volumes, one after another ----------------------------------------------

void AppState::startMultiInstallerVolume(const MultiInstallerJobPtr &job, int index, int written)
{
    // A task counts as another write when it is an unfinished "usb" task that does not belong to
    // this job. That includes another job's Untitled task.
    QSet<QUuid> own;
    for (ProgressManager *task : job->tasks)
        own.insert(task->id());
    bool otherJob = false;
    for (ProgressManager *task : std::as_const(m_activeTasks))
        if (task->operationType() == QLatin1String("usb") && !task->isCompleted() && !own.contains(task->id()))
            otherJob = true;

    ProgressManager *task = job->tasks.at(index);
    QPointer<AppState> weak(this);
    // The detach and the mount-point lookup run off the main thread.
    Dispatch::global(
        [weak, otherJob, task, job, index, written] {
            if (AppState *self = weak.data())
                self->detachLeftoverInstallerImages(otherJob, task, job, index, written);
        },
        Dispatch::QoS::UserInitiated);
}

void AppState::detachLeftoverInstallerImages(bool otherJob, ProgressManager *task, const MultiInstallerJobPtr &job,
                                             int index, int written)
{
    // Another drive write may be reading its installer's images right now.
    if (!otherJob) {
        task->log(QStringLiteral("Detaching leftover installer images (Shared Support)"));
        const QStringList detached = DiskUtility::detachSharedSupportVolumesSynchronously();
        task->log(detached.isEmpty() ? QStringLiteral("No leftover installer images were attached")
                                     : QStringLiteral("Detached: ") + detached.join(QStringLiteral(", ")));
    }
    // The mount point is looked up here rather than on the main thread:
    // diskutil blocks its caller.
    const QString device = job->volumeDevices.at(index);
    // When diskutil reports no mount point, the path is assumed to be /Volumes/<volume name>.
    const QString mountPoint = DiskUtility::mountPoint(device).value_or(QStringLiteral("/Volumes/")
                                                                        + job->volumeNames.at(index));
    QPointer<AppState> weak(this);
    // Writing starts back on the main thread, and only if AppState still exists.
    Dispatch::main([weak, job, index, written, task, mountPoint] {
        AppState *self = weak.data();
        if (!self)
            return;
        self->writeMultiInstallerVolume(mountPoint, job, index, written, task);
    });
}

// Describes the new volume for the writer. The name comes from the last part of the mount point,
// and free space equals the partition size because the volume is newly made.
void AppState::writeMultiInstallerVolume(const QString &mountPoint, const MultiInstallerJobPtr &job, int index,
                                         int written, ProgressManager *task)
{
    DiskInfo volume;
    volume.deviceIdentifier = job->volumeDevices.at(index);
    volume.volumeName = QFileInfo(mountPoint).fileName();
    volume.mountPoint = mountPoint;
    volume.size = job->partitionBytes.at(index);
    volume.freeSpace = volume.size;
    volume.isRemovable = job->disk.isRemovable;
    volume.isInternal = job->disk.isInternal;
    volume.hasMacOSInstalled = false;

    QPointer<AppState> weak(this);
    // The handler is stored under the task's id before the write starts. When it is called with
    // the write's result, the job moves on.
    usbCompletionHandlerStorage.insert(task->id(), [weak, job, index, written, task](bool success) {
        if (AppState *self = weak.data())
            self->continueMultiInstallerJob(success, job, index, written, task);
    });
    // The writer gets the real-path copy of the installer made at the start.
    writeInstallMedia(volume, job->installers.at(index), job->password, task);
}

// Example: with three volumes where the second fails and the third succeeds, written ends at 2 and
// the summary reads "2 of 3 installers were written".
void AppState::continueMultiInstallerJob(bool success, const MultiInstallerJobPtr &job, int index, int written,
                                         ProgressManager *task)
{
    const int n = job->count();
    if (success)
        ++written;
    // A cancel of the current volume stops the job. Later volumes are completed as skipped and
    // removed, while earlier ones keep their results.
    if (task->wasCancelled()) {
        for (int later = index + 1; later < n; ++later) {
            ProgressManager *skipped = job->tasks.at(later);
            skipped->complete(false, QStringLiteral("Skipped \u2014 the multi-installer job was cancelled"));
            removeTask(skipped->id());
        }
        // A cancel means no Untitled volume, no eject and no notification.
        concludeMultiInstallerJob(job->tasks, job->disk, job->wholeDisk, written, n, false, job->password, true,
                                  std::nullopt);
        return;
    }
    if (index == n - 1) {
        // A failed last volume leaves the free space as it is.
        const bool makeUntitled = job->remainingBytes >= MultiInstallerSizing::kUntitledThreshold && success;
        concludeMultiInstallerJob(job->tasks, job->disk, job->wholeDisk, written, n, makeUntitled, job->password,
                                  false, job->volumeDevices.last());
        return;
    }
    // A failed volume does not stop the job.
    job->tasks.at(index + 1)->log(
        QStringLiteral("Starting volume %1 of %2 on %3").arg(index + 2).arg(n).arg(job->volumeDevices.at(index + 1)));
    // The written count is carried along so the summary can count every volume.
    startMultiInstallerVolume(job, index + 1, written);
}

// ---- the end ------------------------------------------------------------------------

void AppState::concludeMultiInstallerJob(const QList<ProgressManager *> &tasks, const DiskInfo &disk,
                                         const QString &wholeDisk, int written, int count, bool makeUntitled,
                                         const QString &password, bool cancelled,
                                         const std::optional<QString> &lastDevice, bool ejectAllowed)
{
    // Guarded pointers are used so that a task deleted before the end is skipped when notes are
    // set and history is recorded.
    QList<QPointer<ProgressManager>> jobTasks;
    for (ProgressManager *task : tasks)
        jobTasks.append(task);
    ProgressManager *untitled = nullptr;
    if (makeUntitled) {
        // The Untitled task is made on the main thread and added to jobTasks, so it also receives
        // the eject note.
        untitled = makeTask();
        untitled->setTaskName(QStringLiteral("Creating \u201CUntitled\u201D on ") + disk.volumeName);
        untitled->setTargetName(disk.volumeName);
        untitled->setTargetDeviceIdentifier(wholeDisk);
        untitled->setTargetDrive(jobDrive(disk, wholeDisk));
        untitled->setOperationType(QStringLiteral("usb"));
        untitled->setHistoryKind(HistoryEntry::Kind::multiInstaller);
        untitled->setSuppressNotification(true);
        untitled->start(QStringLiteral("Creating volume..."), false, false);
        untitled->setPrivilegedPassword(password);
        untitled->update(30, QStringLiteral("Creating"),
                         QStringLiteral("Turning the remaining space into a volume named Untitled..."));
        // Set again because a task that shows the creating-USB state is running once more.
        setIsCreatingUSB(true);
        appendTask(untitled);
        jobTasks.append(untitled);
    }
    QPointer<AppState> weak(this);
    // addPartition and the eject run off the main thread.
    Dispatch::global(
        [weak, untitled, lastDevice, written, count, password, cancelled, wholeDisk, disk, ejectAllowed, jobTasks] {
            if (AppState *self = weak.data())
                self->createUntitledVolume(untitled, lastDevice, written, count, password, cancelled, wholeDisk,
                                           disk, ejectAllowed, jobTasks);
        },
        Dispatch::QoS::UserInitiated);
}

void AppState::createUntitledVolume(ProgressManager *untitledTask, const std::optional<QString> &lastDevice,
                                    int written, int count, const QString &password, bool cancelled,
                                    const QString &wholeDisk, const DiskInfo &disk, bool ejectAllowed,
                                    const QList<QPointer<ProgressManager>> &tasks)
{
    bool untitledFailed = false;
    QString sentence;
    // The command runs only with both a task and a last device. Every ending except the successful
    // last volume passes neither.
    if (untitledTask && lastDevice) {
        // The log shows the device unquoted, while the command itself quotes it.
        untitledTask->log(QStringLiteral("Running: diskutil addPartition ") + *lastDevice
                          + QStringLiteral(" JHFS+ Untitled 0"));
        const UnifiedCommandExecutor::Result result = runPrivileged(
            QStringLiteral("diskutil addPartition ") + Shell::quote(*lastDevice) + QStringLiteral(" JHFS+ Untitled 0"),
            password, untitledTask);
        untitledTask->appendFullOutput(result.output + QLatin1Char('\n'));
        if (result.status == 0) {
            untitledTask->complete(true, QStringLiteral("Created the Untitled volume with the remaining space"));
            sentence = QStringLiteral(" The remaining space is a volume named Untitled.");
        } else {
            // A failed Untitled volume turns the summary into a failure even though every
            // installer was written.
            untitledFailed = true;
            untitledTask->complete(false, QStringLiteral("The installers are ready, but the Untitled volume couldn't "
                                                         "be created: ")
                                              + Utilities::cleanOutput(result.output, 3));
        }
    }
    QString ejectNote;
    // The eject happens only when the job was not cancelled, the ending allows it and the
    // auto-eject setting is on. Otherwise the note stays empty.
    if (!cancelled && ejectAllowed && UserDefaults::standard().boolForKey(AppSettings::Keys::autoEjectUSB))
        ejectNote = ejectDriveNotingFailure(wholeDisk);

    QPointer<AppState> weak(this);
    Dispatch::main([weak, wholeDisk, cancelled, written, count, untitledFailed, disk, sentence, ejectNote, tasks] {
        if (AppState *self = weak.data())
            self->finishMultiInstallerJob(wholeDisk, cancelled, written, count, untitledFailed, disk, sentence,
                                          ejectNote, tasks);
    });
}

void AppState::finishMultiInstallerJob(const QString &wholeDisk, bool cancelled, int written, int count,
                                       bool untitledFailed, const DiskInfo &disk, const QString &sentence,
                                       const QString &ejectNote, const QList<QPointer<ProgressManager>> &tasks)
{
    // This balances the increment and the holdDrive call made in startMultiInstallerJob, using the
    // same drive names.
    --m_runningMultiInstallerJobs;
    releaseDrive(jobDrive(disk, wholeDisk));
    updateUSBCreationFlag();

    // The drive's volumes are gone or renamed: it leaves the selection.
    const QString whole = wholeDiskIdentifier(wholeDisk);
    QList<DiskInfo> remaining;
    for (const DiskInfo &selected : std::as_const(m_selectedDisks))
        if (wholeDiskIdentifier(selected.deviceIdentifier) != whole)
            remaining.append(selected);
    setSelectedDisks(remaining);
    // The single selection moves to the first remaining disk, or to none, only if it pointed at
    // this drive.
    if (m_selectedDisk && wholeDiskIdentifier(m_selectedDisk->deviceIdentifier) == whole)
        setSelectedDisk(remaining.isEmpty() ? std::nullopt : std::optional<DiskInfo>(remaining.first()));
    // A write still running elsewhere refreshes the list when it ends.
    if (!isDriveWriteRunning())
        refreshDisks();

    // Every card of the job says the drive is still attached, whatever its
    // own volume's result: the user reads whichever is in view, and may
    // have turned notifications off.
    if (!ejectNote.isEmpty())
        for (ProgressManager *task : tasks)
            if (task)
                task->setCompletionNote(ejectNote.trimmed());

    // A cancelled job posts no notification and writes no history entry of its own.
    if (cancelled)
        return;
    const QString title = (count == 1 ? QStringLiteral("Bootable USB on ") : QStringLiteral("Multi-installer USB on "))
        + disk.volumeName;
    // Success requires every installer to be written and the Untitled volume, if one was
    // attempted, not to have failed.
    const bool success = written == count && !untitledFailed;
    // The body for a partial result drops the Untitled sentence but keeps the eject note, giving
    // for example "2 of 3 installers were written. See the task list for details.".
    const QString body = written == count
        ? (count == 1 ? QStringLiteral("The installer was written.")
                      : QStringLiteral("All %1 installers were written.").arg(count))
            + sentence + ejectNote
        : QStringLiteral("%1 of %2 installers were written. See the task list for details.").arg(written).arg(count)
            + ejectNote;
    NotificationPresenter::postCompletion(title, success, body);

    // The tasks' entries were recorded before the eject: the job's own
    // entry says that the drive is still attached, as the notice does.
    if (!ejectNote.isEmpty()) {
        // The earliest start time among the tasks that still exist dates the job's entry.
        std::optional<QDateTime> startedAt;
        for (ProgressManager *task : tasks)
            if (task && task->startTime() && (!startedAt || *task->startTime() < *startedAt))
                startedAt = task->startTime();
        HistoryStore::shared().record(count == 1 ? HistoryEntry::Kind::usb : HistoryEntry::Kind::multiInstaller, title,
                                      body, success, startedAt, std::nullopt);
    }
}
