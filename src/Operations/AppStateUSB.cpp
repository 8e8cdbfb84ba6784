// Create Bootable USB, the front half: the checks of the selection and the
// installer, the erase confirmation, the password and one task per drive.
#include "Operations/AppState.h"

#include "Discovery/InstallerPreflight.h"
#include "Operations/AdministratorPasswordPrompt.h"
#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/UserDefaults.h"
#include "Services/AppSettings.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QFileInfo>
#include <QLocale>
#include <QPointer>

#include <cmath>

namespace {

// The names of the volumes on a physical disk (its partitions' and those of
// APFS containers stored on it), in diskutil's order; EFI partitions left out.
QStringList volumesOnDisk(const QString &wholeDisk)
{
    QStringList names;
    const auto list = DiskUtility::runDiskutilPlist({QStringLiteral("list"), QStringLiteral("-plist")});
    if (!list)
        return names;
    auto addName = [&](const QVariantMap &entry) {
        const QString name = entry.value(QStringLiteral("VolumeName")).toString();
        if (!name.isEmpty() && entry.value(QStringLiteral("Content")).toString() != QLatin1String("EFI"))
            names.append(name);
    };
    for (const QVariant &item : list->value(QStringLiteral("AllDisksAndPartitions")).toList()) {
        const QVariantMap entry = item.toMap();
        const QString id = entry.value(QStringLiteral("DeviceIdentifier")).toString();
        bool onThisDisk = id == wholeDisk;
        for (const QVariant &store : entry.value(QStringLiteral("APFSPhysicalStores")).toList())
            if (wholeDiskIdentifier(store.toMap().value(QStringLiteral("DeviceIdentifier")).toString()) == wholeDisk)
                onThisDisk = true;
        if (!onThisDisk)
            continue;
        addName(entry);
        for (const QVariant &partition : entry.value(QStringLiteral("Partitions")).toList())
            addName(partition.toMap());
        for (const QVariant &volume : entry.value(QStringLiteral("APFSVolumes")).toList())
            addName(volume.toMap());
    }
    return names;
}

QString volumeAndDevice(const DiskInfo &disk)
{
    return disk.volumeName + QStringLiteral(" (") + disk.deviceIdentifier + QLatin1Char(')');
}

// The volumes of V's APFS container other than V.
QStringList sharedVolumes(const AppState::USBTargetCheck &check)
{
    QStringList others;
    if (!check.layout || check.layout->containerVolumes.size() < 2)
        return others;
    for (const QString &name : check.layout->containerVolumes)
        if (name != check.disk.volumeName)
            others.append(name);
    return others;
}

QString joinedNames(const QStringList &names)
{
    return names.join(QStringLiteral(", "));
}

} // namespace

// ---- checks of the targets ------------------------------------------------------

AppState::USBTargetCheck AppState::checkUSBTarget(const DiskInfo &disk)
{
    USBTargetCheck check;
    check.disk = disk;
    check.layout = DiskUtility::multiInstallerTarget(disk.deviceIdentifier);
    if (check.layout)
        check.wholeDisk = check.layout->wholeDisk;
    else if (const auto whole = DiskUtility::wholeDisk(disk.deviceIdentifier))
        check.wholeDisk = whole->first;
    else
        check.wholeDisk = wholeDiskIdentifier(disk.deviceIdentifier);
    const auto system = DiskUtility::wholeDisk(QStringLiteral("/"));
    check.holdsRunningSystem = system && system->first == check.wholeDisk;
    return check;
}

AppState::USBTargetCheck AppState::checkUSBTarget(const DiskInfo &disk, bool wholeDiskErase,
                                                  const InstallerApp &installer)
{
    USBTargetCheck check = checkUSBTarget(disk);
    if (wholeDiskErase)
        check.wholeDiskVolumes = volumesOnDisk(check.wholeDisk);
    // What createinstallmedia erases is the volume's partition (for an APFS
    // volume, its whole container); with formatting on, the whole drive.
    const MultiInstallerScope erased = wholeDiskErase
        ? MultiInstallerScope::wholeDrive()
        : MultiInstallerScope::partition(check.layout ? check.layout->partition.value_or(check.layout->wholeDisk)
                                                      : disk.deviceIdentifier);
    check.wholeDiskErase = wholeDiskErase;
    const ErasedInstallers taken = installersErasedWith({installer}, check.wholeDisk, erased);
    if (!taken.undetermined.isEmpty())
        check.undeterminedInstaller = installer.name();
    if (!taken.erased.isEmpty())
        check.erasedInstaller = installer.name();
    return check;
}

AppState::ErasedInstallers AppState::installersErasedWith(const QList<InstallerApp> &installers,
                                                          const QString &wholeDisk, const MultiInstallerScope &scope)
{
    // Where each volume lives, looked up once per volume.
    QHash<QString, std::optional<DiskUtility::MultiInstallerTarget>> places;
    ErasedInstallers result;
    for (const InstallerApp &installer : installers) {
        const auto held = DiskUtility::mountPointHolding(installer.path());
        const auto *mountPoint = std::get_if<std::optional<QString>>(&held);
        if (!mountPoint) {
            result.undetermined.append(installer);
            continue;
        }
        // On no listed volume: not on any drive an erase can take.
        if (!*mountPoint)
            continue;
        if (!places.contains(**mountPoint))
            places.insert(**mountPoint, DiskUtility::multiInstallerTarget(**mountPoint));
        const std::optional<DiskUtility::MultiInstallerTarget> &place = places[**mountPoint];
        if (!place) {
            result.undetermined.append(installer);
            continue;
        }
        const bool taken = scope.kind == MultiInstallerScope::Kind::wholeDrive
            ? place->wholeDisk == wholeDisk
            : place->partition.value_or(place->wholeDisk) == scope.partitionIdentifier;
        if (taken)
            result.erased.append(installer);
    }
    return result;
}

std::optional<std::pair<QString, QString>> AppState::refuseUSBTargets(const QList<USBTargetCheck> &checks)
{
    for (const USBTargetCheck &check : checks) {
        if (check.holdsRunningSystem)
            return std::make_pair(QStringLiteral("Cannot Use This Drive"),
                                  volumeAndDevice(check.disk) + QStringLiteral(" is on the drive that holds the running system (")
                                      + check.wholeDisk + QStringLiteral("), which can never be erased. Choose another drive."));
    }
    for (const USBTargetCheck &check : checks) {
        if (check.erasedInstaller.isEmpty())
            continue;
        const QString copyElsewhere =
            QStringLiteral(" Copy the installer to another drive, or choose another target.");
        if (check.wholeDiskErase)
            return std::make_pair(QStringLiteral("Installer on the Target Drive"),
                                  check.erasedInstaller + QStringLiteral(" is stored on the drive that holds ")
                                      + volumeAndDevice(check.disk)
                                      + QStringLiteral(". With \u201CAutomatically format USB drives before "
                                                       "writing\u201D on, that whole drive (")
                                      + check.wholeDisk + QStringLiteral(") is erased first, and the installer with it.")
                                      + copyElsewhere);
        return std::make_pair(QStringLiteral("Installer on the Target Drive"),
                              QStringLiteral("Erasing ") + volumeAndDevice(check.disk) + QStringLiteral(" would erase ")
                                  + check.erasedInstaller
                                  + QStringLiteral(", which is stored on it, before the installer is copied.")
                                  + copyElsewhere);
    }
    for (const USBTargetCheck &check : checks) {
        if (!check.undeterminedInstaller.isEmpty())
            return std::make_pair(QStringLiteral("Installer's Drive Unknown"),
                                  QStringLiteral("diskutil couldn't tell which drive holds ") + check.undeterminedInstaller
                                      + QStringLiteral(", so erasing ") + volumeAndDevice(check.disk)
                                      + QStringLiteral(" might erase it before it is copied. Nothing was erased. Try "
                                                       "again, or copy the installer to another drive first."));
    }
    for (qsizetype i = 0; i < checks.size(); ++i) {
        for (qsizetype j = i + 1; j < checks.size(); ++j) {
            if (checks[i].wholeDisk != checks[j].wholeDisk)
                continue;
            return std::make_pair(QStringLiteral("Same Drive Selected Twice"),
                                  volumeAndDevice(checks[i].disk) + QStringLiteral(" and ") + volumeAndDevice(checks[j].disk)
                                      + QStringLiteral(" are on the same drive (") + checks[i].wholeDisk
                                      + QStringLiteral("). Select one volume per drive: two volumes of one drive can't be "
                                                       "erased and written at the same time."));
        }
    }
    return std::nullopt;
}

QString AppState::alsoErasedSentence(const USBTargetCheck &check)
{
    if (!check.wholeDiskVolumes.isEmpty())
        return QStringLiteral(" The whole drive ") + check.wholeDisk
            + QStringLiteral(" is formatted first, which erases every volume on it: ")
            + joinedNames(check.wholeDiskVolumes) + QLatin1Char('.');
    if (const QStringList shared = sharedVolumes(check); !shared.isEmpty())
        return QLatin1Char(' ') + check.disk.volumeName + QStringLiteral(" shares its space with ") + joinedNames(shared)
            + QStringLiteral(", which will be erased too.");
    return QString();
}

// ---- the flow ---------------------------------------------------------------------

void AppState::createBootableUSB()
{
    if (!selectedInstaller() || !selectedDisk()) {
        showAlert(QStringLiteral("Error"), QStringLiteral("Please select both an installer and at least one target disk"));
        return;
    }
    const InstallerApp installer = *selectedInstaller();
    if (const auto problem = InstallerPreflight::findProblem(installer)) {
        showAlert(QStringLiteral("Installer Problem"), *problem);
        return;
    }
    const QList<DiskInfo> targets = selectedDisks().isEmpty() ? QList<DiskInfo>{*selectedDisk()} : selectedDisks();
    const DriveClaimPtr claim = claimDrives(targets);
    if (!claim)
        return;
    confirmErase(installer, targets, claim);
}

void AppState::confirmErase(const InstallerApp &installer, const QList<DiskInfo> &disks, const DriveClaimPtr &claim)
{
    QPointer<AppState> weak(this);
    if (disks.size() == 1 && !installer.isPreMavericks()) {
        const DiskInfo disk = disks.first();
        Dispatch::global(
            [weak, installer, disk, claim] {
                if (AppState *self = weak.data())
                    self->inspectSingleTarget(installer, disk, claim);
            },
            Dispatch::QoS::UserInitiated);
        return;
    }
    // What each erase takes with it, and the refusals, need diskutil.
    const bool wholeDiskErase = UserDefaults::standard().boolForKey(AppSettings::Keys::autoFormatUSB);
    Dispatch::global(
        [weak, installer, disks, wholeDiskErase, claim] {
            QList<USBTargetCheck> checks;
            for (const DiskInfo &disk : disks)
                checks.append(checkUSBTarget(disk, wholeDiskErase, installer));
            Dispatch::main([weak, installer, checks, claim] {
                if (AppState *self = weak.data())
                    self->showEraseWarning(installer, checks, claim);
            });
        },
        Dispatch::QoS::UserInitiated);
}

void AppState::showEraseWarning(const InstallerApp &installer, const QList<USBTargetCheck> &checks,
                                const DriveClaimPtr &claim)
{
    DriveClaimStep step(claim);
    if (const auto refusal = refuseUSBTargets(checks)) {
        showAlert(refusal->first, refusal->second);
        return;
    }
    QList<DiskInfo> disks;
    QStringList listed;
    QString alsoErased;
    for (const USBTargetCheck &check : checks) {
        disks.append(check.disk);
        listed.append(volumeAndDevice(check.disk));
        alsoErased += alsoErasedSentence(check);
    }
    const QString message = QStringLiteral("This will erase all data on the following ")
        + (disks.size() == 1 ? QStringLiteral("disk") : QStringLiteral("disks")) + QStringLiteral(": ")
        + listed.join(QStringLiteral(", ")) + QLatin1Char('.') + alsoErased
        + QStringLiteral(" Are you sure you want to continue?");
    QPointer<AppState> weak(this);
    showAlert(QStringLiteral("Warning"), message,
              AlertButton::destructiveButton(QStringLiteral("Erase and Create"),
                                             [weak, installer, disks, claim] {
                                                 if (AppState *self = weak.data())
                                                     self->beginUSBCreation(installer, disks, claim);
                                             }),
              AlertButton::cancelButton());
    // Putting the question away lets go of the drives.
    m_alertClaim = claim;
    step.handOn();
}

void AppState::inspectSingleTarget(const InstallerApp &installer, const DiskInfo &disk, const DriveClaimPtr &claim)
{
    const bool wholeDiskErase = UserDefaults::standard().boolForKey(AppSettings::Keys::autoFormatUSB);
    const USBTargetCheck check = checkUSBTarget(disk, wholeDiskErase, installer);
    const auto &target = check.layout;
    qint64 capacity = disk.size;
    bool wholeDrive = true;
    if (target) {
        wholeDrive = !target->partition.has_value();
        capacity = wholeDrive ? target->wholeDiskSize : target->partitionSize;
    }
    const MultiInstallerSizing::Layout layout = MultiInstallerSizing::layout({installer}, capacity, wholeDrive);
    QPointer<AppState> weak(this);
    Dispatch::main([weak, installer, disk, check, layout, claim] {
        AppState *self = weak.data();
        if (!self)
            return;
        DriveClaimStep step(claim);
        if (const auto refusal = refuseUSBTargets({check})) {
            self->showAlert(refusal->first, refusal->second);
            return;
        }
        step.handOn();
        self->confirmVolumeTarget(installer, disk, check.layout, layout, check.wholeDiskVolumes, claim);
    });
}

void AppState::confirmVolumeTarget(const InstallerApp &installer, const DiskInfo &disk,
                                   const std::optional<DiskUtility::MultiInstallerTarget> &target,
                                   const MultiInstallerSizing::Layout &layout, const QStringList &wholeDiskVolumes,
                                   const DriveClaimPtr &claim)
{
    DriveClaimStep step(claim);
    const QString volume = disk.volumeName;
    const qint64 remaining = layout.remainingBytes;
    const bool offerKeep = remaining >= MultiInstallerSizing::kUntitledThreshold;

    QString informative = QStringLiteral("Erase ") + volume
        + QStringLiteral(": the whole volume becomes the installer, and everything on it is erased.");
    if (offerKeep) {
        informative += QStringLiteral("\n\nOr keep the free space: the installer gets only the ")
            + ByteCount::fileSize(std::max<qint64>(0, layout.partitionBytes.value(0))) + QStringLiteral(" it needs, and the remaining ")
            + ByteCount::fileSize(remaining)
            + QStringLiteral(" becomes a new empty volume named Untitled (you can add more installers to it later).");
        if (target && !target->otherPartitions.isEmpty()) {
            const qsizetype n = target->otherPartitions.size();
            informative += QStringLiteral(" The drive's ") + QString::number(n) + QStringLiteral(" other volume")
                + (n == 1 ? QStringLiteral(" is") : QStringLiteral("s are")) + QStringLiteral(" kept either way.");
        }
    }
    // Whatever else an erase takes with it is named, whichever buttons show.
    if (target && target->containerVolumes.size() >= 2) {
        QStringList others;
        for (const QString &name : target->containerVolumes)
            if (name != volume)
                others.append(name);
        informative += QStringLiteral("\n\nNote: ") + volume + QStringLiteral(" shares its space with ")
            + joinedNames(others) + QStringLiteral(", which would be erased too.");
    }
    if (!wholeDiskVolumes.isEmpty()) {
        const QString whole = target ? target->wholeDisk : wholeDiskIdentifier(disk.deviceIdentifier);
        informative += QStringLiteral("\n\nErasing formats the whole drive ") + whole
            + QStringLiteral(" first (a setting), which erases every volume on it: ") + joinedNames(wholeDiskVolumes)
            + QLatin1Char('.');
    }

    ModalAlert::Request request;
    request.style = ModalAlert::Style::Warning;
    request.messageText = QStringLiteral("Create the ") + installer.name() + QStringLiteral(" installer on ") + volume
        + QLatin1Char('?');
    request.informativeText = informative;
    request.buttons.append(QStringLiteral("Erase ") + volume);
    if (offerKeep)
        request.buttons.append(QStringLiteral("Keep Free Space as Untitled"));
    request.buttons.append(QStringLiteral("Cancel"));
    const ModalAlert::Response response = ModalAlert::run(request);

    if (response.button == 0) {
        step.handOn();
        beginUSBCreation(installer, {disk}, claim);
        return;
    }
    if (response.button != 1 || !offerKeep)
        return;

    const QString wholeDisk = target ? target->wholeDisk : wholeDiskIdentifier(disk.deviceIdentifier);
    const MultiInstallerScope scope = target && target->partition ? MultiInstallerScope::partition(*target->partition)
                                                                  : MultiInstallerScope::wholeDrive();
    QPointer<AppState> weak(this);
    // The confirmed layout goes along, so the job stops if the drive changed meanwhile.
    step.handOn();
    obtainAdministratorPassword(
        [weak, installer, layout, disk, wholeDisk, scope, target](const QString &password) {
            if (AppState *self = weak.data())
                self->startMultiInstallerJob({installer}, layout.partitionBytes, layout.usedBytes,
                                             layout.remainingBytes, disk, wholeDisk, scope, password, target);
        },
        claim);
}

void AppState::beginUSBCreation(const InstallerApp &installer, const QList<DiskInfo> &disks,
                                const DriveClaimPtr &claim)
{
    // A question put away before its answer let go of the drives.
    const DriveClaimPtr held = claim && claim->isReleased() ? claimDrives(disks) : claim;
    if (claim && !held)
        return;
    setIsCreatingUSB(true);
    QPointer<AppState> weak(this);
    DiskUtility::detachSharedSupportVolumes([weak](const DiskUtility::Result<qint64> &result) {
        if (AppState *self = weak.data())
            self->logSharedSupportDetach(result);
    });
    // The saved password first, the dialog only when none is saved. A
    // refused dialog ends the current task and lowers the USB flag again
    // (unless other drive writes still run).
    AdministratorPasswordPrompt::obtain(
        this, dialogParent(),
        [weak, installer, disks, held](const QString &password) {
            if (AppState *self = weak.data())
                self->createUSBTasks(installer, disks, password);
            if (held)
                held->release();
        },
        [weak, held](const QString &message) {
            if (held)
                held->release();
            if (AppState *self = weak.data()) {
                self->progressManager()->complete(false, message);
                self->updateUSBCreationFlag();
            }
        });
}

void AppState::createUSBTasks(const InstallerApp &installer, const QList<DiskInfo> &disks, const QString &password)
{
    // A link on the way may lie on a target, which the write erases.
    const InstallerApp real = installer.atRealPath();
    for (const DiskInfo &disk : disks) {
        ProgressManager *task = makeTask();
        task->setTaskName(QStringLiteral("Creating ") + installer.name() + QStringLiteral(" on ") + disk.volumeName);
        task->setInstallerName(installer.name());
        task->setTargetName(disk.volumeName);
        task->setTargetDeviceIdentifier(disk.deviceIdentifier);
        task->setTargetDrive(driveNames(disk));
        task->setInstaller(std::make_shared<const InstallerApp>(installer));
        appendTask(task);
        prepareDisk(disk, real, task, password);
    }
}

void AppState::prepareDisk(const DiskInfo &disk, const InstallerApp &installer, ProgressManager *task,
                           const QString &password)
{
    const QString volume = disk.volumeName;
    task->start(QStringLiteral("Initializing for ") + volume + QStringLiteral("..."), false, true);
    task->setOperationType(QStringLiteral("usb"));
    task->setPrivilegedPassword(password);
    // With verification on, the write fills 0 to 91 % and the checks the rest.
    if (AppSettings::verifyLevel() != AppSettings::VerifyLevel::off)
        task->beginInstallMediaBand(0, 91);
    task->update(0, QStringLiteral("Preparing"), QStringLiteral("Preparing ") + volume + QStringLiteral("..."));

    if (!UserDefaults::standard().boolForKey(AppSettings::Keys::autoFormatUSB)) {
        writeInstallMedia(disk, installer, password, task);
        return;
    }
    task->update(0.5, QStringLiteral("Formatting"),
                 QStringLiteral("Formatting ") + volume + QStringLiteral(" (Mac OS Extended, GUID)..."));
    task->setTerminalOutput(QStringLiteral("diskutil eraseDisk JHFS+ ") + wholeDiskIdentifier(disk.deviceIdentifier));
    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    Dispatch::global(
        [weak, weakTask, disk, installer, password] {
            AppState *self = weak.data();
            if (self && weakTask)
                self->eraseDiskForUSB(disk, installer, password, weakTask.data());
        },
        Dispatch::QoS::Default);
}

void AppState::eraseDiskForUSB(const DiskInfo &disk, const InstallerApp &installer, const QString &password,
                               ProgressManager *task)
{
    const QString volume = disk.volumeName;
    QString whole = wholeDiskIdentifier(disk.deviceIdentifier);
    if (const auto found = DiskUtility::wholeDisk(disk.deviceIdentifier))
        whole = found->first;

    const UnifiedCommandExecutor::Result result = UnifiedCommandExecutor::executeAndWait(
        QStringLiteral("diskutil eraseDisk JHFS+ Untitled GPT ") + Shell::quote(whole),
        UnifiedCommandExecutor::CommandType::sudo(password), task);

    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    if (result.status != 0) {
        const QString output = result.output;
        Dispatch::main([weak, weakTask, disk, installer, password, volume, output] {
            AppState *self = weak.data();
            ProgressManager *t = weakTask.data();
            if (!self || !t)
                return;
            // A cancelled erase ends as a cancelled write, not as a failure.
            if (t->wasCancelled()) {
                self->handleUSBCreationResult(-1, QStringLiteral("Operation cancelled by user"), password, disk,
                                              installer, t);
                return;
            }
            t->complete(false, QStringLiteral("Couldn't format ") + volume + QStringLiteral(": ")
                                   + Utilities::friendlyErrorMessage(output));
            self->fireUSBCompletion(t->id(), false);
            self->updateUSBCreationFlag();
        });
        return;
    }

    const QString device = whole + QStringLiteral("s2");
    const QString mountPoint = DiskUtility::mountPoint(device).value_or(QStringLiteral("/Volumes/Untitled"));
    const DiskInfo erased(QUuid::createUuid(), device, QFileInfo(mountPoint).fileName(), mountPoint, disk.size,
                          disk.size, disk.isRemovable, disk.isInternal, false);
    Dispatch::main([weak, weakTask, erased, installer, password] {
        AppState *self = weak.data();
        if (self && weakTask)
            self->writeInstallMedia(erased, installer, password, weakTask.data());
    });
}
