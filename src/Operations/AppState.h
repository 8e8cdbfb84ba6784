#pragma once

#include "Catalog/DownloadManager.h"
#include "Discovery/DiskInfo.h"
#include "Discovery/DiskUtility.h"
#include "Discovery/InstallerApp.h"
#include "Discovery/InstallerSource.h"
#include "Operations/MultiInstallerSizing.h"
#include "Services/AppSettings.h"
#include "Services/OperationError.h"
#include "Services/ProgressManager.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// Which tool sheet the main window shows.
struct AppSheet {
    enum class Kind { certificateHelp, library, history, multiInstaller };
    Kind kind = Kind::library;
    // certificateHelp only.
    std::optional<InstallerApp> installer;

    static AppSheet certificateHelp(const std::optional<InstallerApp> &installer)
    {
        return AppSheet{Kind::certificateHelp, installer};
    }
    static AppSheet library() { return AppSheet{Kind::library, std::nullopt}; }
    static AppSheet history() { return AppSheet{Kind::history, std::nullopt}; }
    static AppSheet multiInstaller() { return AppSheet{Kind::multiInstaller, std::nullopt}; }

    QString id() const;
    bool operator==(const AppSheet &other) const { return id() == other.id(); }
};

// One button of the main window's alert.
struct AlertButton {
    enum class Style { defaultAction, cancel, destructive, plain };
    QString title;
    Style style = Style::defaultAction;
    std::function<void()> action;

    static AlertButton defaultButton(const QString &title, std::function<void()> action = {})
    {
        return AlertButton{title, Style::defaultAction, std::move(action)};
    }
    static AlertButton cancelButton(const QString &title = QStringLiteral("Cancel"), std::function<void()> action = {})
    {
        return AlertButton{title, Style::cancel, std::move(action)};
    }
    static AlertButton destructiveButton(const QString &title, std::function<void()> action = {})
    {
        return AlertButton{title, Style::destructive, std::move(action)};
    }
};

// A flow's hold on its target drives from the press until its tasks exist,
// which keep the drives busy from then on, or until it ends. The flow's
// steps share it; each way out of the flow calls release() on the main
// thread, whatever copy a worker thread may still hold. `onEnd` runs once,
// at the release or when the last copy goes, whichever comes first. Any
// thread.
class DriveClaim
{
public:
    explicit DriveClaim(QList<DriveNames> drives, std::function<void()> onEnd = {})
        : m_drives(std::move(drives))
        , m_onEnd(std::move(onEnd))
    {
    }
    ~DriveClaim() { release(); }
    DriveClaim(const DriveClaim &) = delete;
    DriveClaim &operator=(const DriveClaim &) = delete;
    void release()
    {
        if (!m_released.exchange(true) && m_onEnd)
            m_onEnd();
    }
    bool holds(const DriveNames &drive) const
    {
        return !m_released
            && std::any_of(m_drives.cbegin(), m_drives.cend(), [&](const DriveNames &held) { return held.isSameDrive(drive); });
    }
    bool isReleased() const { return m_released; }

private:
    const QList<DriveNames> m_drives;
    const std::function<void()> m_onEnd;
    std::atomic<bool> m_released = false;
};
using DriveClaimPtr = std::shared_ptr<DriveClaim>;

// A main-thread step of a flow that holds a claim: returning ends the claim
// unless the step handed it on (to a question still open, the password
// prompt, or the next step).
class DriveClaimStep
{
public:
    explicit DriveClaimStep(DriveClaimPtr claim) : m_claim(std::move(claim)) {}
    ~DriveClaimStep()
    {
        if (m_claim && !m_handedOn)
            m_claim->release();
    }
    DriveClaimStep(const DriveClaimStep &) = delete;
    DriveClaimStep &operator=(const DriveClaimStep &) = delete;
    void handOn() { m_handedOn = true; }

private:
    DriveClaimPtr m_claim;
    bool m_handedOn = false;
};

// The one central state object: installers, drives, selections, busy flags,
// job tasks, the main window's alert and sheet, and the current task. Lives
// for the whole process; everything published changes on the main thread.
class AppState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<InstallerApp> installers READ installers WRITE setInstallers NOTIFY installersChanged)
    Q_PROPERTY(bool isCreatingUSB READ isCreatingUSB WRITE setIsCreatingUSB NOTIFY isCreatingUSBChanged)
    Q_PROPERTY(bool isCreatingISO READ isCreatingISO WRITE setIsCreatingISO NOTIFY isCreatingISOChanged)
    Q_PROPERTY(bool isInstallingPKG READ isInstallingPKG WRITE setIsInstallingPKG NOTIFY isInstallingPKGChanged)
    Q_PROPERTY(bool isScanning READ isScanning WRITE setIsScanning NOTIFY isScanningChanged)
    Q_PROPERTY(bool isLoadingDisks READ isLoadingDisks WRITE setIsLoadingDisks NOTIFY isLoadingDisksChanged)
    Q_PROPERTY(QString scanResults READ scanResults WRITE setScanResults NOTIFY scanResultsChanged)
    Q_PROPERTY(bool showProgressIndicator READ showProgressIndicator WRITE setShowProgressIndicator NOTIFY showProgressIndicatorChanged)
    Q_PROPERTY(double progressPercentage READ progressPercentage WRITE setProgressPercentage NOTIFY progressPercentageChanged)
    Q_PROPERTY(QString currentPhase READ currentPhase WRITE setCurrentPhase NOTIFY currentPhaseChanged)
    Q_PROPERTY(bool isIndeterminateProgress READ isIndeterminateProgress WRITE setIsIndeterminateProgress NOTIFY isIndeterminateProgressChanged)
    Q_PROPERTY(bool showAlert READ isShowingAlert WRITE setShowAlert NOTIFY showAlertChanged)
    Q_PROPERTY(QString alertTitle READ alertTitle WRITE setAlertTitle NOTIFY alertTitleChanged)
    Q_PROPERTY(QString alertMessage READ alertMessage WRITE setAlertMessage NOTIFY alertMessageChanged)
    Q_PROPERTY(bool showFirstLaunchKeychain READ showFirstLaunchKeychain WRITE setShowFirstLaunchKeychain NOTIFY showFirstLaunchKeychainChanged)

public:
    // What a multi-installer or single-volume job may erase.
    struct MultiInstallerScope {
        enum class Kind { partition, wholeDrive };
        Kind kind = Kind::wholeDrive;
        QString partitionIdentifier; // partition only

        static MultiInstallerScope partition(const QString &identifier) { return {Kind::partition, identifier}; }
        static MultiInstallerScope wholeDrive() { return {Kind::wholeDrive, QString()}; }
        bool operator==(const MultiInstallerScope &) const = default;
    };

    using CompletionHandler = std::function<void(bool success)>;

    // Bundle-name parts that mark an installer application.
    static const QStringList &installerPatterns();

    // Runs the start-up steps. Main thread, once per process in the
    // application; tests make their own.
    explicit AppState(QObject *parent = nullptr);
    ~AppState() override;

    // --- published state ------------------------------------------------
    const QList<InstallerApp> &installers() const { return m_installers; }
    void setInstallers(const QList<InstallerApp> &value);
    const std::optional<InstallerApp> &selectedInstaller() const { return m_selectedInstaller; }
    void setSelectedInstaller(const std::optional<InstallerApp> &value);
    const QList<DiskInfo> &availableDisks() const { return m_availableDisks; }
    void setAvailableDisks(const QList<DiskInfo> &value);
    const std::optional<DiskInfo> &selectedDisk() const { return m_selectedDisk; }
    void setSelectedDisk(const std::optional<DiskInfo> &value);
    const QList<DiskInfo> &selectedDisks() const { return m_selectedDisks; }
    void setSelectedDisks(const QList<DiskInfo> &value);

    bool isCreatingUSB() const { return m_isCreatingUSB; }
    void setIsCreatingUSB(bool value);
    bool isCreatingISO() const { return m_isCreatingISO; }
    void setIsCreatingISO(bool value);
    bool isInstallingPKG() const { return m_isInstallingPKG; }
    void setIsInstallingPKG(bool value);
    bool isScanning() const { return m_isScanning; }
    void setIsScanning(bool value);
    bool isLoadingDisks() const { return m_isLoadingDisks; }
    void setIsLoadingDisks(bool value);
    QString scanResults() const { return m_scanResults; }
    void setScanResults(const QString &value);
    bool showProgressIndicator() const { return m_showProgressIndicator; }
    void setShowProgressIndicator(bool value);
    double progressPercentage() const { return m_progressPercentage; }
    void setProgressPercentage(double value);
    QString currentPhase() const { return m_currentPhase; }
    void setCurrentPhase(const QString &value);
    bool isIndeterminateProgress() const { return m_isIndeterminateProgress; }
    void setIsIndeterminateProgress(bool value);

    bool isShowingAlert() const { return m_showAlert; }
    void setShowAlert(bool value);
    QString alertTitle() const { return m_alertTitle; }
    void setAlertTitle(const QString &value);
    QString alertMessage() const { return m_alertMessage; }
    void setAlertMessage(const QString &value);
    const AlertButton &alertPrimaryButton() const { return m_alertPrimaryButton; }
    void setAlertPrimaryButton(const AlertButton &button);
    const std::optional<AlertButton> &alertSecondaryButton() const { return m_alertSecondaryButton; }
    void setAlertSecondaryButton(const std::optional<AlertButton> &button);
    bool showFirstLaunchKeychain() const { return m_showFirstLaunchKeychain; }
    void setShowFirstLaunchKeychain(bool value);

    const std::optional<AppSheet> &activeSheet() const { return m_activeSheet; }
    void setActiveSheet(const std::optional<AppSheet> &sheet);

    // The current task: the installer scan, the main Cancel button and the
    // package install use it. Created once, never replaced.
    ProgressManager *progressManager() const { return m_progressManager; }

    // Job tasks, in the order the jobs created them. The state object owns
    // them; a task stays alive after it leaves the list (background work
    // may still report to it).
    const QList<ProgressManager *> &activeTasks() const { return m_activeTasks; }
    // A new task owned by this object (not yet in the list).
    ProgressManager *makeTask();
    void appendTask(ProgressManager *task);
    // Removes every entry with this task's id; the others keep their order.
    void removeTask(const QUuid &taskID);
    // Removes only the first entry with this task's id.
    void removeFirstTask(const QUuid &taskID);

    std::optional<QString> pendingInstallerSelection;
    std::optional<QString> pendingInstallerBuild;
    QHash<QUuid, CompletionHandler> usbCompletionHandlerStorage;

    // The window that dialogs are shown over (none: no parent). Opaque
    // here: only the installed dialog presenters look inside it.
    void setDialogParent(QObject *parent);
    QObject *dialogParent() const;

    // --- start-up, cancel, alert, finished downloads ---------------------
    virtual void performStartupTasks();
    virtual void offerKeychainOnFirstLaunch();
    virtual void cancelCurrentOperation();
    virtual void resetAfterCancel();
    // The one-button alert with "OK".
    virtual void showAlert(const QString &title, const QString &message);
    // The two-button form, for flows that need a choice.
    void showAlert(const QString &title, const QString &message, const AlertButton &primary,
                   const std::optional<AlertButton> &secondary);
    void logSharedSupportDetach(const DiskUtility::Result<qint64> &result);
    // Any thread.
    void handleFinishedDownload(const QString &id, const DownloadResult &result);

    // --- quitting ----------------------------------------------------------
    // Stops what would otherwise go on writing after the application is
    // gone: every job task that has not completed is cancelled as its Cancel
    // button does, a running current task as the main Cancel does, and each
    // task forgets its administrator password. Returns the processes those
    // tasks were running, for the caller to wait on. Main thread.
    QList<std::shared_ptr<ChildProcess>> cancelUnfinishedTasks();
    // A job task of the list has not completed yet.
    bool hasUnfinishedJobTasks() const;

    // --- administrator password ------------------------------------------
    // Returns at once; the dialog opens on a later turn of the main loop.
    void requestAdministratorPassword(std::function<void(const QString &password)> then);
    // The dialog itself; blocks the main thread while it is open.
    void askAdministratorPassword(const std::function<void(const QString &password)> &then);
    // The flows' rule: the keychain's password first, else the dialog.
    // `claim` ends on the main thread whichever way the prompt ends.
    void obtainAdministratorPassword(std::function<void(const QString &password)> then,
                                     const DriveClaimPtr &claim = {});

    // --- installer scan and selection ------------------------------------
    virtual void scanForInstallers(bool silent);
    // The installers of every scan folder, each once, newest first. Reads
    // only the settings and the file system: background threads.
    static QList<InstallerApp> collectInstallers();
    virtual void applyScanResults(const QList<InstallerApp> &installers, bool silent);
    virtual void restoreSelection(const QList<InstallerApp> &installers, const std::optional<QString> &previousPath);
    // Nothing when the folder cannot be listed. Background threads.
    static std::optional<QList<InstallerApp>> scanFolder(const QString &folder, InstallerSource source, int depth);
    // The folders a scan looks through, in order, with source and depth.
    struct ScanFolder {
        QString path;
        InstallerSource source;
        int depth;
    };
    static QList<ScanFolder> scanFolders();
    // Newest first (InstallerApp::newestFirst), stable.
    static void sortNewestFirst(QList<InstallerApp> &installers);
    virtual void addInstallerFolders();
    virtual void removeInstallerFolder(const QString &path);
    virtual void chooseInstaller();
    virtual void addInstaller(const QUrl &url);
    static InstallerSource installerSource(const QUrl &url);

    // --- web links -------------------------------------------------------
    // Open the build's donation page and product page in the desktop's
    // browser; an address that does not form a URL does nothing.
    void openDonationPage();
    void openProductWebPage();
    // The address parsed strictly, handed to the desktop without looking at
    // the outcome. False when it is empty or does not form a URL.
    static bool openWebAddress(const QString &address);

    // --- drive list, selection and eject ---------------------------------
    virtual void refreshDisks();
    // `previousSelection`: `selectedDisk` when the refresh began.
    virtual void applyDiskList(const DiskUtility::Result<QList<DiskInfo>> &result,
                               const std::optional<DiskInfo> &previousSelection);
    void dropMissingSelections(const QList<DiskInfo> &disks, const std::optional<DiskInfo> &fallback);
    // Whether two records show the same volume: the same identifier, size,
    // name and (where both know it) volume UUID. A drive plugged in where
    // another was, under its identifier, is not the same volume.
    static bool isSameVolume(const DiskInfo &a, const DiskInfo &b);
    // The record of `disks` that still shows the selected volume, or shows
    // it as this application's own write left it; none otherwise.
    std::optional<DiskInfo> freshRecordOf(const DiskInfo &selected, const QList<DiskInfo> &disks) const;
    // A drive write of its own (not a volume of a multi-installer job) has
    // ended. `writtenVolume`: the volume it produced, as read right after
    // it wrote the drive; only a write that succeeded gives one, and only
    // that volume is noted as this application's own. Once no drive write
    // runs any more the list is read again. Main thread.
    void driveWriteEnded(const std::optional<DiskInfo> &writtenVolume);
    // A drive-writing task has not completed, or a multi-installer job is
    // still at work. Main thread.
    bool isDriveWriteRunning() const;
    // The volume at this device as a scan would list it; none when it is
    // not mounted. Background threads (it runs diskutil).
    static std::optional<DiskInfo> currentVolumeRecord(const QString &deviceIdentifier);
    virtual void toggleDiskSelection(const DiskInfo &disk);
    virtual bool isDiskSelected(const DiskInfo &disk) const;
    virtual void ejectDisk(const DiskInfo &disk);
    virtual void handleEjectResult(qint32 status, const QString &output, const QString &deviceIdentifier);

    // --- one write per drive ------------------------------------------------
    // What the in-use rule reads of a task.
    struct TaskTarget {
        bool isCompleted = false;
        // Empty: the task names no device.
        DriveNames drive;
        QString name;
    };
    static TaskTarget taskTarget(const ProgressManager &task);
    // Whether a task that has not completed writes, checks or ejects the
    // drive: the same drive (DriveNames::isSameDrive) when the task names
    // one, else its target name contains the volume name or device
    // identifier (case-sensitive; an empty one never matches).
    static bool taskUsesDisk(const TaskTarget &task, const DiskInfo &disk);
    // A drive is busy while a flow has claimed it (from the press on), a
    // multi-installer job or an eject holds it, or a task that uses it has
    // not completed; so a volume a write made on the drive meanwhile is
    // busy too, and a drive that took a name the write freed is not. The
    // one rule for the press of every flow that erases or writes and for
    // the drive list's in-use mark. Main thread.
    bool isDriveBusy(const DiskInfo &drive) const;
    // The drive's names; the listed record fills in physical disks that
    // `drive` does not know.
    DriveNames driveNames(const DiskInfo &drive) const;
    // A claim on every drive, or none after the alert "Disk In Use" that
    // names the first busy one.
    DriveClaimPtr claimDrives(const QList<DiskInfo> &drives);
    // Once per hold; a release ends one hold of the same names.
    void holdDrive(const DriveNames &drive);
    void releaseDrive(const DriveNames &drive);

    // --- package install --------------------------------------------------
    void confirmPackageInstall(const QUrl &packageURL);
    void installPackage(const QUrl &packageURL);
    // The installer to select after installing a package, from its file name
    // without extension: the build in parentheses, and the name without its
    // trailing version and build.
    struct PackageHints {
        std::optional<QString> build;
        std::optional<QString> selection;
    };
    static PackageHints packageHints(const QString &baseName);
    // A failure found before the installer ran (domain "com.orvanta.fernolith").
    struct PackageError {
        enum Code { fileNotFound = 1, notEnoughSpace = 2 };
        int code = fileNotFound;
        QString localizedDescription;
    };
    // The start-up disk's free-space message for a package install: none
    // unless the package's size is above 0 and the available capacity is
    // above 0 and below the size plus 2 GB.
    static std::optional<QString> packageSpaceMessage(std::optional<qint64> packageSize,
                                                      std::optional<qint64> available);
    // Reads the package's size and the capacity of the volume holding "/".
    static std::optional<QString> checkFreeSpaceForPackage(const QUrl &packageURL);

    // --- Create Bootable USB ---------------------------------------------
    // From the selection to one task per drive; each drive's install-media
    // write in a pseudo-terminal; and the end of every drive write (result,
    // verification, icon, eject, completion callback, USB flag). Every
    // write ends with its task completed and the callback stored for the
    // task in usbCompletionHandlerStorage fired once, on the main thread.

    // What a flow learns about a target before it asks the user.
    struct USBTargetCheck {
        DiskInfo disk;
        std::optional<DiskUtility::MultiInstallerTarget> layout;
        // The physical whole disk that holds the volume.
        QString wholeDisk;
        bool holdsRunningSystem = false;
        // Every volume on the whole disk, when the flow formats it whole.
        QStringList wholeDiskVolumes;
        // The installer's name when the erase would take the installer
        // itself; `wholeDiskErase`: the erase is the whole drive's.
        QString erasedInstaller;
        bool wholeDiskErase = false;
        // The installer's name when diskutil couldn't tell which drive
        // holds it.
        QString undeterminedInstaller;
    };
    // Background threads (runs diskutil). Without an installer: where the
    // target is (its layout, physical drive, the running system's drive).
    static USBTargetCheck checkUSBTarget(const DiskInfo &disk);
    static USBTargetCheck checkUSBTarget(const DiskInfo &disk, bool wholeDiskErase, const InstallerApp &installer);
    // Title and message of the alert that refuses the targets, or none: a
    // drive of the running system, two volumes of one drive, or a target
    // whose erase would take the installer that is to be copied (or might:
    // the installer's drive is unknown).
    static std::optional<std::pair<QString, QString>> refuseUSBTargets(const QList<USBTargetCheck> &checks);
    // The sentence (with its leading blank) that names what else erasing the
    // target takes with it: the whole drive's volumes when it is formatted
    // first, or the other volumes of its APFS container; empty for nothing.
    static QString alsoErasedSentence(const USBTargetCheck &check);
    // What erasing `scope` of the drive `wholeDisk` takes with it. `erased`:
    // the installers stored on the partition it erases (a volume of an APFS
    // container counts by the container's physical store), or anywhere on
    // the drive when the whole drive is erased; where each is stored is
    // where its real path leads (links and ".." resolved). `undetermined`:
    // those whose drive diskutil couldn't tell, which no erase may take on a
    // guess. Background threads (runs diskutil).
    struct ErasedInstallers {
        QList<InstallerApp> erased;
        QList<InstallerApp> undetermined;
    };
    static ErasedInstallers installersErasedWith(const QList<InstallerApp> &installers, const QString &wholeDisk,
                                                 const MultiInstallerScope &scope);

    // Main thread unless noted.
    virtual void createBootableUSB();
    // `claim` (here and below): the press's hold on the targets, kept until
    // the tasks exist.
    virtual void confirmErase(const InstallerApp &installer, const QList<DiskInfo> &disks,
                              const DriveClaimPtr &claim = {});
    // The main window's erase warning (several drives, or OS X 10.8 and older).
    virtual void showEraseWarning(const InstallerApp &installer, const QList<USBTargetCheck> &checks,
                                  const DriveClaimPtr &claim = {});
    // Background thread: the layout of one target, then the modal choice.
    virtual void inspectSingleTarget(const InstallerApp &installer, const DiskInfo &disk,
                                     const DriveClaimPtr &claim = {});
    // The modal erase-or-keep alert. `wholeDiskVolumes`: every volume the
    // erase takes when the whole drive is formatted first.
    virtual void confirmVolumeTarget(const InstallerApp &installer, const DiskInfo &disk,
                                     const std::optional<DiskUtility::MultiInstallerTarget> &target,
                                     const MultiInstallerSizing::Layout &layout,
                                     const QStringList &wholeDiskVolumes = {}, const DriveClaimPtr &claim = {});
    // The multi-installer job, for one or more installers on one drive.
    virtual void startMultiInstallerJob(const QList<InstallerApp> &installers, const QList<qint64> &partitionBytes,
                                        qint64 usedBytes, qint64 remainingBytes, const DiskInfo &disk,
                                        const QString &wholeDisk, const MultiInstallerScope &scope,
                                        const QString &password);
    virtual void beginUSBCreation(const InstallerApp &installer, const QList<DiskInfo> &disks,
                                  const DriveClaimPtr &claim = {});
    virtual void createUSBTasks(const InstallerApp &installer, const QList<DiskInfo> &disks, const QString &password);
    virtual void prepareDisk(const DiskInfo &disk, const InstallerApp &installer, ProgressManager *task,
                             const QString &password);
    // Background thread: erases the whole disk, then writes its new volume.
    virtual void eraseDiskForUSB(const DiskInfo &disk, const InstallerApp &installer, const QString &password,
                                 ProgressManager *task);

    // Writes the installer onto the mounted volume `disk` with `task`
    // (started, operation type "usb"). Callers that need the outcome store
    // a callback for task->id() in usbCompletionHandlerStorage first; such
    // a volume is not ejected here.
    virtual void writeInstallMedia(const DiskInfo &disk, const InstallerApp &installer, const QString &password,
                                   ProgressManager *task);
    // Background thread: the run in the pseudo-terminal.
    virtual void runInstallMediaCommand(const DiskInfo &disk, ProgressManager *task, const QString &password,
                                        const QString &command, const InstallerApp &installer);
    virtual void reportTerminalFailure(const DiskInfo &disk, const InstallerApp &installer, ProgressManager *task,
                                       const QString &password);
    // Status -1 means cancelled.
    virtual void handleUSBCreationResult(qint32 status, const QString &output, const QString &password,
                                         const DiskInfo &disk, const InstallerApp &installer, ProgressManager *task);
    // Background thread: verification, icon and eject of a written drive.
    virtual void finishUSBWrite(const DiskInfo &disk, ProgressManager *task, const InstallerApp &installer,
                                bool hasCompletionHandler);
    // Background thread (it blocks): passed, and the summary (none: nothing
    // was verified).
    std::pair<bool, std::optional<QString>> verifyWrittenDrive(const QString &mountPoint, ProgressManager *task);
    // Any thread; the work is done on the main thread.
    void applyInstallerIcon(const QString &volumePath, const InstallerApp &installer);
    // Background thread (it blocks): "diskutil eject". Why the drive is
    // still attached when the eject failed (callers may ignore it); none
    // when it was ejected.
    static std::optional<QString> ejectDrive(const QString &deviceIdentifier);
    // The same; answers the sentence a card adds when the drive is still
    // attached, else nothing.
    static QString ejectDriveNotingFailure(const QString &deviceIdentifier);
    // `writtenVolume`: what a successful write left on the drive, read
    // right after it wrote (see driveWriteEnded); ignored unless `success`.
    void fireUSBCompletion(const QUuid &taskID, bool success,
                           const std::optional<DiskInfo> &writtenVolume = std::nullopt);
    // Runs `step` on the main thread, where callbacks and the flags live, if
    // this state and the task still exist by then. Callable from any thread.
    void onMainWithTask(ProgressManager *task, std::function<void(AppState *, ProgressManager *)> step);
    // Any thread: re-evaluates isCreatingUSB on the main thread.
    void updateUSBCreationFlag();
    void applyUSBCreationFlag();
    // The end of a cancelled write: "Operation cancelled", the task leaves
    // the list, its callback gets false.
    void endCancelledUSBWrite(ProgressManager *task);

    // --- Write Disk Image to USB ---
    // One ISO, DMG, CDR or IMG file converted once into a compressed
    // temporary image, scanned for block copying, then restored onto every
    // chosen drive at once, each drive with its own task, check and eject
    // (AppStateImageWrite.cpp). Image paths are the chosen files' real paths.

    // Main thread: the selection, then the targets' checks off the main
    // thread (those of Create Bootable USB without an installer).
    virtual void writeImageToUSB();
    // Main thread, once the targets are checked: their refusal, or the open
    // panel, the size check, the confirmation and the password.
    void chooseImageToWrite(const QList<USBTargetCheck> &checks, const DriveClaimPtr &claim = {});
    // The password's continuation: nothing once the state object is gone.
    static void resumeImageWriteAfterPassword(const QPointer<AppState> &weak, const QString &image,
                                              const QList<DiskInfo> &drives, const QString &password);
    // Main thread: the flag, the tasks and the start of the background work.
    void beginImageWrite(const QString &image, const QList<DiskInfo> &drives, const QString &password);
    // Main thread: one started task, appended to activeTasks.
    ProgressManager *makeImageWriteTask(const DiskInfo &drive, const QString &image, const QString &password);
    // "FernolithRestore-<UUID>.dmg" in the temporary folder (a real path).
    static QString temporaryRestoreImagePath();
    // At launch: the copies that a crash left in the temporary folder.
    static void removeLeftoverRestoreImages();
    // Background thread: conversion, scan, the restores at once, clean-up.
    void prepareAndWriteImage(const QString &temporaryImage, const QList<QPointer<ProgressManager>> &tasks,
                              const QString &image, const QList<DiskInfo> &drives, bool verify,
                              const QString &password);
    // Main thread: one chunk of the conversion's output to every task.
    static void updateImagePreparationProgress(const QString &chunk, const QList<QPointer<ProgressManager>> &tasks);
    // Background thread, one per drive: the restore, check, eject, result.
    // `volumeUUID`: the volume's UUID when the work began (none: unknown).
    void restoreImageToDrive(ProgressManager *task, const DiskInfo &drive, const QString &temporaryImage, bool verify,
                             const QString &password, const std::optional<QString> &volumeUUID);
    // Background thread: where the drive is mounted now, but only while it
    // is still the confirmed volume (same device, name, size and, when
    // known, UUID); none otherwise.
    static std::optional<QString> confirmedDriveMountPoint(const DiskInfo &drive,
                                                           const std::optional<QString> &volumeUUID);
    // Any thread: every task of the operation ends with one message.
    void failImageWrite(const QList<QPointer<ProgressManager>> &tasks, const QString &message);
    // The results of one drive (main thread).
    void imageWriteCancelled(ProgressManager *task);
    void imageWriteFailed(ProgressManager *task, const DiskInfo &drive, const QString &output);
    // The drive is no longer the one the user confirmed: nothing written.
    void imageWriteTargetChanged(ProgressManager *task, const DiskInfo &drive);
    void imageWriteVerificationFailed(ProgressManager *task, const DiskInfo &drive, const QString &summary);
    void imageWriteSucceeded(ProgressManager *task, const DiskInfo &drive, const QString &detail,
                             const std::optional<DiskInfo> &writtenVolume);

    // --- Multi-installer drives ---
    // Several installers on one drive, one volume each: in place of the
    // selected volume's partition (the drive's other volumes stay), or on
    // the whole drive repartitioned as GPT; the rest becomes "Untitled".
    // The request and its plan alerts, then the job: repartitioning, the
    // volumes written one after another through writeInstallMedia (each
    // volume's end calls back through usbCompletionHandlerStorage), the
    // "Untitled" volume, the eject and one summary notification. The
    // eight-argument startMultiInstallerJob declared with Create Bootable
    // USB above is this job too (AppStateMultiInstallerJob.cpp).

    // What the planning thread hands to the confirmation.
    struct MultiInstallerPlan {
        QList<InstallerApp> installers;
        DiskInfo disk;
        // The drive's layout; none when it could not be read.
        std::optional<DiskUtility::MultiInstallerTarget> target;
        QString wholeDisk;
        qint64 capacity = 0;
        // The whole drive repartitioned.
        MultiInstallerSizing::Layout driveLayout;
        // Only the selected volume's partition replaced; none when that is
        // not offered.
        std::optional<MultiInstallerSizing::Layout> volumeLayout;
        // The press's hold on the drive, until the job starts.
        DriveClaimPtr claim;
    };

    // Main thread, from the multi-installer sheet.
    void createMultiInstallerUSB(const QList<InstallerApp> &installers, const DiskInfo &disk);
    // Background thread: reads the layout and measures the installers.
    void planMultiInstallerJob(const DiskInfo &disk, const QList<InstallerApp> &installers,
                               const DriveClaimPtr &claim = {});
    // Main thread: the modal plan alerts, then the password and the job.
    void confirmMultiInstallerPlan(const MultiInstallerPlan &plan);
    // One line per volume, then the "Untitled" line when there is room.
    static QString multiInstallerPlanText(const QList<InstallerApp> &installers, const QList<qint64> &partitionBytes,
                                          qint64 remainingBytes);
    static QStringList installerSizeSummaryLines(const QList<InstallerApp> &installers,
                                                 const QList<qint64> &partitionBytes);

    // The job, given the layout the user confirmed as well: right before
    // partitioning the drive is read again, and the job stops without
    // touching it when it is no longer that drive. Without a confirmed
    // layout only the volume, its drive and its partition are compared.
    void startMultiInstallerJob(const QList<InstallerApp> &installers, const QList<qint64> &partitionBytes,
                                qint64 usedBytes, qint64 remainingBytes, const DiskInfo &disk,
                                const QString &wholeDisk, const MultiInstallerScope &scope, const QString &password,
                                const std::optional<DiskUtility::MultiInstallerTarget> &confirmedTarget);
    // Background thread: why the drive is no longer the confirmed one, or
    // none when it still is.
    static std::optional<QString> multiInstallerDriveChange(
        const DiskInfo &disk, const QString &wholeDisk, const MultiInstallerScope &scope,
        const std::optional<DiskUtility::MultiInstallerTarget> &confirmedTarget);
    // Background thread: wholeDisk + "s" + (index + 2), but only when the
    // volume there carries `volumeName`.
    static std::optional<QString> verifiedFallbackDevice(const QString &wholeDisk, int index,
                                                         const QString &volumeName);

    // --- Create Disk Image: the build ---
    // From an installer to a bootable image file in the "imageFormat"
    // setting's format: a working image made bootable (createinstallmedia,
    // or a copy of InstallESD.dmg before 10.9), then converted, checked and
    // finished. Every step blocks: background threads only. Failures are
    // thrown as OperationError (domain "AppState" for the build's own);
    // a failed or cancelled build leaves none of its files behind.

    // The shared cancellation error: "AppState", 3072, "Operation cancelled".
    static const OperationError &operationCancelledError();
    // The installer's name as one path component: "/" and NUL become "-".
    static QString fileNameComponent(const QString &installerName);
    // Whether a name can name the output file at all (not empty, "." or "..").
    static bool isUsableImageName(const QString &installerName);
    // "<size of installer + 1 GiB in MiB, rounded down> + 1500", then "m".
    static QString blankImageSize(qint64 installerSize);
    // "GPTSPUD" for the virtual-disk formats, "SPUD" for ISO, CDR and DMG.
    static QString imageLayout(AppSettings::ImageFormat format);
    // The summary's last part for a virtual-disk format (none for the others).
    static std::optional<QString> virtualDiskHint(AppSettings::ImageFormat format);
    // "<output folder>/<name> (building).dmg".
    static QString workingImagePath(const QUrl &output, const InstallerApp &installer);

    // The whole build; returns the summary (none: nothing to add). Throws.
    std::optional<QString> buildDiskImage(const InstallerApp &installer, const QString &password,
                                          ProgressManager *task, const QUrl &output);
    void createBlankImage(const QString &path, qint64 bytes, const QString &volumeName, const QString &layout,
                          ProgressManager *task);
    void mountBlankImage(const QString &path, const QString &volumeName, ProgressManager *task);
    void runCreateInstallMedia(const InstallerApp &installer, const QString &volumeName, const QString &password,
                               ProgressManager *task);
    // The device entry of the first mounted volume.
    static QString attachImageForReading(const QString &path);
    // Never fails: "hdiutil detach -force", else "diskutil unmount force".
    static void unmountImage(const QString &path);
    static void feedInstallMediaOutput(const QString &chunk, ProgressManager *task);
    static void reportInstallerImageCopyProgress(const QString &chunk, ProgressManager *task);

    // The working image to the output file; returns the summary. Throws.
    std::optional<QString> finishDiskImage(const QString &workingImage, const InstallerApp &installer,
                                           const QUrl &output, AppSettings::ImageFormat format, ProgressManager *task,
                                           double start, double end);
    // hdiutil convert of the working image into `target` (UDZO for dmg,
    // UDTO for the others). `hdiutilTarget` is the name given to hdiutil
    // when it differs from the target (its file is then moved there).
    void convertWorkingImage(const QString &workingImage, const QString &target, AppSettings::ImageFormat format,
                             ProgressManager *task, double start, double end,
                             const std::optional<QString> &hdiutilTarget = std::nullopt);
    std::optional<QString> verifyOutputImage(const QUrl &output, ProgressManager *task, double start, double end);
    static void reportConversionProgress(const QString &chunk, ProgressManager *task, AppSettings::ImageFormat format,
                                         double start, double end);
    static void reportVirtualDiskProgress(double percent, ProgressManager *task, AppSettings::ImageFormat format,
                                          double start, double end);
    // "<output without extension> (converting)": the name the direct route
    // converts into before the file is moved to the output.
    static QString conversionBase(const QUrl &output, AppSettings::ImageFormat format);

    // --- Create Disk Image: the request ---
    // From the selected installer to a running build with its own task
    // (operation type "iso"): the checks, the output file (the settings'
    // folder or a save panel), the free space, the replace and
    // mounted-volume questions, the password, the build on a global worker
    // and its report. Every step before the task starts can end the request
    // with an alert and leaves nothing behind. Output URLs are file URLs of
    // macOS paths. Main thread unless said otherwise.

    // The entry point of the button and the menu command.
    void createDiskImage();
    // Bytes a build needs on the output volume: the installer's size times
    // 3 for the virtual-disk formats (2 for ISO, CDR and DMG), plus
    // 524,288,000 and 1,500,000,000.
    static qint64 diskImageSpaceNeeded(qint64 installerSize, AppSettings::ImageFormat format);
    // The nearest existing ancestor of a macOS path (the path itself when
    // it exists; "/" at worst).
    static QString nearestExistingFolder(const QString &macPath);
    // Whether the volume holding `folder` has more room than the build
    // needs; also true when its free space cannot be read. Any thread (it
    // may run diskutil).
    static bool hasSpaceForDiskImage(const InstallerApp &installer, const QUrl &folder);
    void confirmReplaceImage(const InstallerApp &installer, const QUrl &output);
    void checkMountedVolume(const InstallerApp &installer, const QUrl &output);
    void showVolumeMountedAlert(const InstallerApp &installer, const QString &volumePath, const QUrl &output);
    void unmountConflictingVolume(const InstallerApp &installer, const QString &volumePath, const QUrl &output);
    // Background thread: "diskutil unmount force", then the result on the main thread.
    void runVolumeUnmount(const InstallerApp &installer, const QString &volumePath, const QUrl &output);
    void handleVolumeUnmountResult(qint32 status, const QString &commandOutput, const QString &volumePath,
                                   const InstallerApp &installer, const QUrl &output);
    void startDiskImageTask(const InstallerApp &installer, const QUrl &output);
    void continueDiskImageTask(const QString &password, const InstallerApp &installer, ProgressManager *task,
                               const QUrl &output);
    // Background thread: the build, then its report and the flag on the main thread.
    void runDiskImageJob(const InstallerApp &installer, const QString &password, ProgressManager *task,
                         const QUrl &output);
    // `builtFormat`: the format the build made (none: the setting's).
    void reportDiskImageSuccess(const QUrl &output, const std::optional<QString> &summary, ProgressManager *task,
                                std::optional<AppSettings::ImageFormat> builtFormat = std::nullopt);
    void reportDiskImageFailure(bool cancelled, ProgressManager *task, const OperationError &error);
    // A password prompt answered without a password ends the build's own
    // task: failed with the prompt's message; "Operation cancelled" also
    // takes it off the list.
    void endDiskImageTaskWithoutPassword(ProgressManager *task, const QString &message);
    // isCreatingISO = some "iso" task of the list has not completed.
    void updateISOCreationFlag();
    // An "iso" task of the list that has not completed and builds an image
    // of this name (compared as file-name components); none otherwise.
    ProgressManager *unfinishedDiskImageTask(const QString &installerName) const;

private:
    // The values one job hands from step to step (AppStateMultiInstallerJob.cpp).
    struct MultiInstallerJob;
    using MultiInstallerJobPtr = std::shared_ptr<MultiInstallerJob>;
    void partitionDrive(const MultiInstallerJobPtr &job);
    void endCancelledPartitioning(const MultiInstallerJobPtr &job);
    void endChangedDrive(const MultiInstallerJobPtr &job, const QString &reason);
    // The job stops before anything is erased: every task ends with `message`.
    void endJobBeforeErase(const MultiInstallerJobPtr &job, const QString &message);
    void handlePartitionResult(const MultiInstallerJobPtr &job, qint32 status, const QString &output,
                               const QStringList &volumeDevices);
    void startMultiInstallerVolume(const MultiInstallerJobPtr &job, int index, int written);
    void detachLeftoverInstallerImages(bool otherJob, ProgressManager *task, const MultiInstallerJobPtr &job,
                                       int index, int written);
    void writeMultiInstallerVolume(const QString &mountPoint, const MultiInstallerJobPtr &job, int index,
                                   int written, ProgressManager *task);
    void continueMultiInstallerJob(bool success, const MultiInstallerJobPtr &job, int index, int written,
                                   ProgressManager *task);
    // ejectAllowed false: the drive is not ejected even with "autoEjectUSB"
    // on (it may no longer be the drive of the job).
    // `tasks`: the job's volume tasks, told when the drive could not be ejected.
    void concludeMultiInstallerJob(const QList<ProgressManager *> &tasks, const DiskInfo &disk,
                                   const QString &wholeDisk, int written, int count, bool makeUntitled,
                                   const QString &password, bool cancelled, const std::optional<QString> &lastDevice,
                                   bool ejectAllowed = true);
    void createUntitledVolume(ProgressManager *untitledTask, const std::optional<QString> &lastDevice, int written,
                              int count, const QString &password, bool cancelled, const QString &wholeDisk,
                              const DiskInfo &disk, bool ejectAllowed, const QList<QPointer<ProgressManager>> &tasks);
    // `ejectNote`: the sentence that the drive is still attached, or empty.
    void finishMultiInstallerJob(const QString &wholeDisk, bool cancelled, int written, int count,
                                 bool untitledFailed, const DiskInfo &disk, const QString &sentence,
                                 const QString &ejectNote, const QList<QPointer<ProgressManager>> &tasks);

public:
    // --- end of multi-installer drives ---

Q_SIGNALS:
    void installersChanged();
    void selectedInstallerChanged();
    void availableDisksChanged();
    void selectedDiskChanged();
    void selectedDisksChanged();
    void isCreatingUSBChanged();
    void isCreatingISOChanged();
    void isInstallingPKGChanged();
    void isScanningChanged();
    void isLoadingDisksChanged();
    void scanResultsChanged();
    void showProgressIndicatorChanged();
    void progressPercentageChanged();
    void currentPhaseChanged();
    void isIndeterminateProgressChanged();
    void showAlertChanged();
    void alertTitleChanged();
    void alertMessageChanged();
    void alertButtonsChanged();
    void showFirstLaunchKeychainChanged();
    void activeSheetChanged();
    void activeTasksChanged();
    // A hold or a claim on drives began or ended: isDriveBusy() may answer
    // otherwise.
    void drivesInUseChanged();
    // The installer folders in the settings changed (views listing them redraw).
    void installerFoldersChanged();

private:
    void linkCurrentTask();
    // --- package install: the background run and its ends on the main thread
    void runPackageInstaller(const QUrl &packageURL);
    void packageValidationFailed(const PackageError &error);
    void packageInstallFinished(qint32 status, const QString &output, const QUrl &packageURL);
    void rescanAfterPackageInstall(const QUrl &packageURL);
    void handleInstalledPackage(const QUrl &packageURL);
    void moveInstalledPackageToTrash(const QUrl &packageURL);

    QList<InstallerApp> m_installers;
    std::optional<InstallerApp> m_selectedInstaller;
    QList<DiskInfo> m_availableDisks;
    std::optional<DiskInfo> m_selectedDisk;
    bool m_isCreatingUSB = false;
    bool m_isCreatingISO = false;
    bool m_isInstallingPKG = false;
    bool m_isScanning = false;
    bool m_isLoadingDisks = false;
    QString m_scanResults;
    bool m_showProgressIndicator = false;
    double m_progressPercentage = 0;
    QString m_currentPhase;
    bool m_isIndeterminateProgress = false;
    bool m_showAlert = false;
    QString m_alertTitle;
    QString m_alertMessage;
    AlertButton m_alertPrimaryButton = AlertButton::defaultButton(QStringLiteral("OK"));
    std::optional<AlertButton> m_alertSecondaryButton;
    bool m_showFirstLaunchKeychain = false;
    ProgressManager *m_progressManager = nullptr;
    QList<ProgressManager *> m_activeTasks;
    QList<DiskInfo> m_selectedDisks;
    // Volumes as this application's writes left them, by device, until a
    // refresh has shown them.
    QHash<QString, DiskInfo> m_writtenVolumes;
    // A write's end has asked for the refresh that follows the last one.
    bool m_writeEndRefreshQueued = false;
    int m_runningMultiInstallerJobs = 0;
    // `drive` with the physical disks its listed record knows.
    DiskInfo knownRecord(const DiskInfo &drive) const;
    // Drives held by multi-installer jobs and ejects, once per hold.
    QList<DriveNames> m_heldDrives;
    QList<std::weak_ptr<DriveClaim>> m_driveClaims;
    // The image-write request between its press and its tasks: presses
    // meanwhile do nothing.
    std::weak_ptr<DriveClaim> m_imageWriteRequest;
    // The drives of the question the main window's alert asks.
    std::weak_ptr<DriveClaim> m_alertClaim;
    std::optional<AppSheet> m_activeSheet;
    QPointer<QObject> m_dialogParent;
};
