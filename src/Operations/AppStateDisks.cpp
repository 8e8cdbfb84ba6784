// Drive list, selection and eject.
#include "Operations/AppState.h"

#include "Platform/Dispatch.h"
#include "Platform/Shell.h"
#include "Services/UnifiedCommandExecutor.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>

// Marks the list as loading and scans asynchronously. The progress callback is ignored. The
// current single selection is captured now so the reply can restore it. The reply is hopped to the
// main thread, and a QPointer drops it if this AppState has been destroyed in the meantime.
void AppState::refreshDisks()
{
    setIsLoadingDisks(true);
    const std::optional<DiskInfo> previous = m_selectedDisk;
    QPointer<AppState> weak(this);
    DiskUtility::scanDisks([](const QString &, double) {},
                           [weak, previous](const DiskUtility::Result<QList<DiskInfo>> &result) {
                               // The scan's completion may arrive on any thread, so applyDiskList,
                               // and every selection change it makes, runs on the main thread.
                               Dispatch::main([weak, previous, result] {
                                   if (AppState *self = weak.data())
                                       self->applyDiskList(result, previous);
                               });
                           });
}

void AppState::applyDiskList(const DiskUtility::Result<QList<DiskInfo>> &result,
                             const std::optional<DiskInfo> &previousSelection)
{
    // Loading is cleared before the error check, so a failed scan also ends the spinner. On error
    // the old list and all selections stay as they were.
    setIsLoadingDisks(false);
    if (const auto *error = std::get_if<DiskUtility::Error>(&result)) {
        showAlert(QStringLiteral("Disk Scan Error"), QStringLiteral("Failed to detect external disks: ") + error->description);
        return;
    }
    // The Error alternative has been handled above, so this std::get always finds the list.
    const QList<DiskInfo> disks = std::get<QList<DiskInfo>>(result);
    setAvailableDisks(disks);
    // The fallback is the previous single selection's record in the new list, or nullopt if that
    // volume is gone or has changed.
    const std::optional<DiskInfo> fallback =
        previousSelection ? freshRecordOf(*previousSelection, disks) : std::nullopt;
    QPointer<AppState> weak(this);
    // Selections are rebuilt 100 ms later against this same copy of the list, not against any list
    // that arrives in between.
    Dispatch::mainAfter(100, [weak, disks, fallback] {
        if (AppState *self = weak.data())
            self->dropMissingSelections(disks, fallback);
    });
    // An empty list still replaces the available disks. The delayed prune then empties the
    // multi-selection, and because freshRecordOf over an empty list gives nullopt, it clears the
    // single selection too.
    if (disks.isEmpty())
        showAlert(QStringLiteral("No External Disks Found"),
                  QStringLiteral("No USB drives or external disks were detected. Please make sure your drive is properly "
                                 "connected and try refreshing again."));
}

// Rebuilds the multi-selection from fresh records, keeping the order and dropping any disk
// freshRecordOf rejects. It then prunes the written-volume notes and sets the single selection.
// The rebuild must come first because freshRecordOf reads m_writtenVolumes. The prune must come
// before setSelectedDisks because it compares against the old selection.
void AppState::dropMissingSelections(const QList<DiskInfo> &disks, const std::optional<DiskInfo> &fallback)
{
    QList<DiskInfo> rebuilt;
    for (const DiskInfo &selected : std::as_const(m_selectedDisks))
        if (const auto fresh = freshRecordOf(selected, disks))
            rebuilt.append(*fresh);

    // A written volume is forgotten once a list shows it as written, or
    // without it. A list that still shows a selected volume as it was
    // before the write was read before the write ended: the note stays.
    for (auto it = m_writtenVolumes.begin(); it != m_writtenVolumes.end();) {
        // Notes are keyed by device identifier, so this finds the list's record for the written
        // device, if there is one.
        const auto fresh = std::find_if(disks.begin(), disks.end(), [&](const DiskInfo &d) {
            return d.deviceIdentifier == it.key();
        });
        bool olderList = false;
        // The note is kept only when three things hold: the list has the identifier, that record
        // differs from the written one, and it matches a current selection. For example, disk4s1
        // is selected as "USB" and written as "Installer". A list showing "USB" keeps the note. A
        // list showing "Installer", no disk4s1 at all, or some third volume erases it.
        if (fresh != disks.end() && !isSameVolume(*it, *fresh)) {
            for (const DiskInfo &selected : std::as_const(m_selectedDisks))
                olderList = olderList || isSameVolume(selected, *fresh);
            olderList = olderList || (m_selectedDisk && isSameVolume(*m_selectedDisk, *fresh));
        }
        // erase returns the following element, so both branches advance the loop.
        it = olderList ? std::next(it) : m_writtenVolumes.erase(it);
    }

    setSelectedDisks(rebuilt);
    // The first rebuilt disk becomes the single selection. Only when nothing survives from the
    // multi-selection does the fallback from applyDiskList apply.
    setSelectedDisk(rebuilt.isEmpty() ? fallback : std::optional<DiskInfo>(rebuilt.first()));
}

// Two records are the same volume only if identifier, size and name all match. The UUID can only
// veto. For example, an empty UUID against "ABC" leaves the other three fields to decide, while
// "ABC" against "DEF" fails.
bool AppState::isSameVolume(const DiskInfo &a, const DiskInfo &b)
{
    // A UUID that one side does not know (the scan's fallback over
    // /Volumes) decides nothing.
    const bool uuidsDiffer = !a.volumeUUID.isEmpty() && !b.volumeUUID.isEmpty() && a.volumeUUID != b.volumeUUID;
    return a.deviceIdentifier == b.deviceIdentifier && a.size == b.size && a.volumeName == b.volumeName
        && !uuidsDiffer;
}

// Only the first list entry with the selected identifier decides the result. It is returned if it
// is the same volume as the selection, or if it matches the note left by a write to that device.
// Otherwise the result is nullopt, without looking further down the list.
std::optional<DiskInfo> AppState::freshRecordOf(const DiskInfo &selected, const QList<DiskInfo> &disks) const
{
    for (const DiskInfo &fresh : disks) {
        if (fresh.deviceIdentifier != selected.deviceIdentifier)
            continue;
        if (isSameVolume(selected, fresh))
            return fresh;
        // Renamed by a write of ours: still the drive the user picked.
        const auto written = m_writtenVolumes.constFind(fresh.deviceIdentifier);
        if (written != m_writtenVolumes.constEnd() && isSameVolume(*written, fresh))
            return fresh;
        // The same identifier now holds a different volume that no write of ours produced, so the
        // selection is dropped.
        return std::nullopt;
    }
    return std::nullopt;
}

// Records the volume a write produced, replacing any earlier note for the same device. It then
// queues at most one refresh, which runs on a later main-thread turn and only if no drive write is
// still running.
void AppState::driveWriteEnded(const std::optional<DiskInfo> &writtenVolume)
{
    if (writtenVolume)
        m_writtenVolumes.insert(writtenVolume->deviceIdentifier, *writtenVolume);
    // Several writes ending at once refresh once, and a write still running
    // would lose its volume from a list read now: the last write to end
    // refreshes. Asked on a later turn, once the ended task's completion
    // (posted before this) has been applied.
    if (m_writeEndRefreshQueued)
        return;
    // The flag is set before posting and cleared inside the posted call, so writes that end during
    // the same turn add no second refresh.
    m_writeEndRefreshQueued = true;
    QPointer<AppState> weak(this);
    Dispatch::main([weak] {
        AppState *self = weak.data();
        if (!self)
            return;
        // The flag is cleared even when a write is still running. That write's own end queues the
        // refresh it needs.
        self->m_writeEndRefreshQueued = false;
        if (!self->isDriveWriteRunning())
            self->refreshDisks();
    });
}

// True while a multi-installer job is counted, or while any task of type "usb" has not completed.
// The image-write tasks are created with that type.
bool AppState::isDriveWriteRunning() const
{
    if (m_runningMultiInstallerJobs > 0)
        return true;
    for (ProgressManager *task : m_activeTasks)
        if (task->operationType() == QLatin1String("usb") && !task->isCompleted())
            return true;
    return false;
}

// Builds a record for a mounted volume from diskutil info and a measurement of its mount point. It
// returns nullopt for an empty identifier, missing info, an unmounted volume or a failed
// measurement. Fields not set here, such as physicalDisks, keep their defaults.
std::optional<DiskInfo> AppState::currentVolumeRecord(const QString &deviceIdentifier)
{
    if (deviceIdentifier.isEmpty())
        return std::nullopt;
    const auto info = DiskUtility::diskInfo(deviceIdentifier);
    if (!info)
        return std::nullopt;
    const QString mountPoint = info->value(QStringLiteral("MountPoint")).toString();
    if (mountPoint.isEmpty())
        return std::nullopt;
    const auto sizes = DiskUtility::volumeSizes(mountPoint);
    const auto *measured = std::get_if<std::pair<qint64, qint64>>(&sizes);
    if (!measured)
        return std::nullopt;
    DiskInfo record;
    record.deviceIdentifier = deviceIdentifier;
    // Named as the scan names it.
    record.volumeName = info->contains(QStringLiteral("VolumeName"))
        ? info->value(QStringLiteral("VolumeName")).toString()
        : QFileInfo(mountPoint).fileName();
    record.mountPoint = mountPoint;
    // The measured pair is (size, free space), the same figures confirmedDriveMountPoint compares
    // against a listed size.
    record.size = measured->first;
    record.freeSpace = measured->second;
    // An empty UUID is tolerated: isSameVolume then lets identifier, size and name decide.
    record.volumeUUID = info->value(QStringLiteral("VolumeUUID")).toString();
    return record;
}

// Matches by device identifier only. The first match is removed, or else the passed record is
// appended. The single selection then follows the first entry. For example, toggling A in [A, B]
// gives [B] with B selected, and toggling C then gives [B, C] with B still selected.
void AppState::toggleDiskSelection(const DiskInfo &disk)
{
    QList<DiskInfo> list = m_selectedDisks;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const DiskInfo &d) { return d.deviceIdentifier == disk.deviceIdentifier; });
    if (it != list.end())
        list.erase(it);
    else
        list.append(disk);
    setSelectedDisks(list);
    setSelectedDisk(list.isEmpty() ? std::nullopt : std::optional<DiskInfo>(list.first()));
}

// The multi-selection is checked first. The single selection counts only when the multi-selection
// is empty.
bool AppState::isDiskSelected(const DiskInfo &disk) const
{
    for (const DiskInfo &d : m_selectedDisks)
        if (d.deviceIdentifier == disk.deviceIdentifier)
            return true;
    if (m_selectedDisks.isEmpty() && m_selectedDisk)
        return m_selectedDisk->deviceIdentifier == disk.deviceIdentifier;
    return false;
}

void AppState::ejectDisk(const DiskInfo &disk)
{
    // Loading stays on until handleEjectResult. The drive is held for the whole eject, so
    // isDriveBusy refuses it to new operations in the meantime.
    setIsLoadingDisks(true);
    const DriveNames held = driveNames(disk);
    holdDrive(held);
    // The identifier is shell-quoted because the command runs through a shell.
    const QString command = QStringLiteral("/usr/sbin/diskutil eject ") + Shell::quote(disk.deviceIdentifier);
    const QString identifier = disk.deviceIdentifier;
    QPointer<AppState> weak(this);
    UnifiedCommandExecutor::execute(command, UnifiedCommandExecutor::CommandType::shell(), nullptr,
                                    [](const QString &) {},
                                    [weak, identifier, held](qint32 status, const QString &output) {
                                        // Already delivered on the main thread.
                                        if (AppState *self = weak.data()) {
                                            // The hold is released before the result is handled,
                                            // so drivesInUseChanged fires ahead of the alert or
                                            // the refresh.
                                            self->releaseDrive(held);
                                            self->handleEjectResult(status, output, identifier);
                                        }
                                    });
}

// On failure it shows an alert and keeps the selections. On success it starts a refresh and
// removes the ejected device from the selections right away, without waiting for the scan.
void AppState::handleEjectResult(qint32 status, const QString &output, const QString &deviceIdentifier)
{
    setIsLoadingDisks(false);
    if (status != 0) {
        showAlert(QStringLiteral("Eject Error"), QStringLiteral("Failed to eject disk: ") + output);
        return;
    }
    // refreshDisks is asynchronous, so the removal below happens before the new list arrives.
    refreshDisks();
    QList<DiskInfo> list = m_selectedDisks;
    list.removeIf([&](const DiskInfo &d) { return d.deviceIdentifier == deviceIdentifier; });
    setSelectedDisks(list);
    // The single selection moves only if it pointed at the ejected device. It then takes the first
    // remaining multi-selected disk, or becomes nullopt.
    if (m_selectedDisk && m_selectedDisk->deviceIdentifier == deviceIdentifier)
        setSelectedDisk(list.isEmpty() ? std::nullopt : std::optional<DiskInfo>(list.first()));
}

AppState::TaskTarget AppState::taskTarget(const ProgressManager &task)
{
    // Snapshots exactly the three fields that taskUsesDisk reads.
    return {task.isCompleted(), task.targetDrive(), task.targetName()};
}

// A completed task never uses a disk. A task with a recorded drive is matched by drive names
// alone. Without one, a case-sensitive substring of the task's target name decides, e.g. target
// name "USB Stick" matches volume "USB".
bool AppState::taskUsesDisk(const TaskTarget &task, const DiskInfo &disk)
{
    if (task.isCompleted)
        return false;
    if (!task.drive.isEmpty())
        return task.drive.isSameDrive(disk.driveNames());
    // QString::contains("") is true: an empty name must not match.
    if (!disk.volumeName.isEmpty() && task.name.contains(disk.volumeName, Qt::CaseSensitive))
        return true;
    return !disk.deviceIdentifier.isEmpty() && task.name.contains(disk.deviceIdentifier, Qt::CaseSensitive);
}

// Returns the passed record with physicalDisks filled in from the listed record with the same
// identifier, if the passed one has none. All other fields stay as passed.
DiskInfo AppState::knownRecord(const DiskInfo &drive) const
{
    DiskInfo known = drive;
    if (known.physicalDisks.isEmpty())
        for (const DiskInfo &listed : m_availableDisks)
            if (listed.deviceIdentifier == drive.deviceIdentifier && !listed.physicalDisks.isEmpty()) {
                known.physicalDisks = listed.physicalDisks;
                break;
            }
    return known;
}

DriveNames AppState::driveNames(const DiskInfo &drive) const
{
    // Names come from knownRecord, so a record lacking physical disks still names them as the
    // drive list knows them.
    return knownRecord(drive).driveNames();
}

// A drive is busy if an eject holds it, a live claim holds it, or an active task targets it. All
// three compare against the names of the known record.
bool AppState::isDriveBusy(const DiskInfo &drive) const
{
    const DiskInfo known = knownRecord(drive);
    const DriveNames names = known.driveNames();
    for (const DriveNames &held : m_heldDrives)
        if (held.isSameDrive(names))
            return true;
    // Claims are held weakly. One whose owners have all released it is skipped here and pruned in
    // claimDrives.
    for (const std::weak_ptr<DriveClaim> &weak : m_driveClaims)
        if (const DriveClaimPtr claim = weak.lock(); claim && claim->holds(names))
            return true;
    // A task completes only after its check and eject.
    return std::any_of(m_activeTasks.cbegin(), m_activeTasks.cend(),
                       [&](const ProgressManager *task) { return task && taskUsesDisk(taskTarget(*task), known); });
}

// All or nothing: the first busy drive shows an alert and returns nullptr, with none of the drives
// claimed. For example, with [A, B] where B is being written, A is not claimed either.
DriveClaimPtr AppState::claimDrives(const QList<DiskInfo> &drives)
{
    QList<DriveNames> claimed;
    for (const DiskInfo &drive : drives) {
        if (isDriveBusy(drive)) {
            showAlert(QStringLiteral("Disk In Use"),
                      drive.volumeName + QStringLiteral(" (") + drive.deviceIdentifier
                          + QStringLiteral(") is already in use: it is being written, checked or ejected, or another "
                                           "operation on it waits for an answer. Wait for that to finish, or cancel "
                                           "it, and try again."));
            return nullptr;
        }
        claimed.append(driveNames(drive));
    }
    // Expired entries are pruned before the new claim is added, so the list does not grow with
    // finished requests.
    m_driveClaims.removeIf([](const std::weak_ptr<DriveClaim> &weak) { return weak.expired(); });
    QPointer<AppState> weak(this);
    // Released on the main thread as a rule, but the last copy may go on a worker.
    auto claim = std::make_shared<DriveClaim>(claimed, [weak] {
        Dispatch::main([weak] {
            if (AppState *self = weak.data())
                Q_EMIT self->drivesInUseChanged();
        });
    });
    // The list keeps only a weak reference. The returned shared pointer and its copies own the
    // claim.
    m_driveClaims.append(claim);
    Q_EMIT drivesInUseChanged();
    return claim;
}

void AppState::holdDrive(const DriveNames &drive)
{
    // The same drive can be held more than once, and each hold is matched by one releaseDrive.
    m_heldDrives.append(drive);
    Q_EMIT drivesInUseChanged();
}

void AppState::releaseDrive(const DriveNames &drive)
{
    // removeOne removes a single copy, so two holds of one drive need two releases before it is
    // free.
    m_heldDrives.removeOne(drive);
    Q_EMIT drivesInUseChanged();
}
