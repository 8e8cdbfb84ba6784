#include "Operations/AppState.h"

#include "Operations/AdministratorPasswordPrompt.h"
#include "Platform/Dispatch.h"
#include "Platform/TemporaryFolderClaim.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "Services/AppSettings.h"
#include "Services/NotificationPresenter.h"
#include "Services/Utilities.h"

#include <QFileInfo>
#include <QPointer>

namespace {

template <typename T>
bool assign(T &field, const T &value)
{
    if (field == value)
        return false;
    field = value;
    return true;
}

bool sameInstaller(const std::optional<InstallerApp> &a, const std::optional<InstallerApp> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Equal by URL, but a fresh analysis of the same bundle is news to the views.
    return !a || (a->url() == b->url() && a->id() == b->id());
}

bool sameDisk(const std::optional<DiskInfo> &a, const std::optional<DiskInfo> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || (a->deviceIdentifier == b->deviceIdentifier && a->id == b->id);
}

bool sameDiskList(const QList<DiskInfo> &a, const QList<DiskInfo> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a.at(i).deviceIdentifier != b.at(i).deviceIdentifier || a.at(i).id != b.at(i).id)
            return false;
    return true;
}

} // namespace

QString AppSheet::id() const
{
    switch (kind) {
    case Kind::certificateHelp:
        return QStringLiteral("certificateHelp-") + (installer ? installer->url().path() : QString());
    case Kind::library:
        return QStringLiteral("library");
    case Kind::history:
        return QStringLiteral("history");
    case Kind::multiInstaller:
        return QStringLiteral("multiInstaller");
    }
    return QString();
}

const QStringList &AppState::installerPatterns()
{
    static const QStringList patterns = {QStringLiteral("Install macOS"), QStringLiteral("Install Mac OS"),
                                         QStringLiteral("Install OS X")};
    return patterns;
}

AppState::AppState(QObject *parent)
    : QObject(parent)
    , m_progressManager(new ProgressManager(this))
{
    performStartupTasks();
    offerKeychainOnFirstLaunch();
    NotificationPresenter::requestAuthorization();
    linkCurrentTask();
    QPointer<AppState> weak(this);
    DownloadManager::shared().onDownloadCompleted = [weak](const QString &id, const DownloadResult &result) {
        // The object is never released in the application; a test's may be.
        if (AppState *self = weak.data())
            self->handleFinishedDownload(id, result);
    };
    // What the desktop could not open is said in the window's alert, with
    // the address or path to open by hand.
    Workspace::setFailureReporter([weak](const Workspace::OpenFailure &failure) {
        if (weak)
            QMetaObject::invokeMethod(weak.data(), [weak, failure] {
                if (weak)
                    weak->showAlert(failure.title, failure.message);
            });
    });
}

AppState::~AppState() = default;

void AppState::linkCurrentTask()
{
    ProgressManager *task = m_progressManager;
    setShowProgressIndicator(task->isActive());
    setProgressPercentage(task->percentage());
    setCurrentPhase(task->phase());
    setIsIndeterminateProgress(task->isIndeterminate());
    connect(task, &ProgressManager::isActiveChanged, this, [this, task] { setShowProgressIndicator(task->isActive()); });
    connect(task, &ProgressManager::percentageChanged, this, [this, task] { setProgressPercentage(task->percentage()); });
    connect(task, &ProgressManager::phaseChanged, this, [this, task] { setCurrentPhase(task->phase()); });
    connect(task, &ProgressManager::isIndeterminateChanged, this,
            [this, task] { setIsIndeterminateProgress(task->isIndeterminate()); });
}

// ---- published state --------------------------------------------------------

void AppState::setInstallers(const QList<InstallerApp> &value)
{
    bool same = value.size() == m_installers.size();
    for (qsizetype i = 0; same && i < value.size(); ++i)
        same = value.at(i).url() == m_installers.at(i).url() && value.at(i).id() == m_installers.at(i).id();
    m_installers = value;
    if (!same)
        Q_EMIT installersChanged();
}

void AppState::setSelectedInstaller(const std::optional<InstallerApp> &value)
{
    const bool same = sameInstaller(m_selectedInstaller, value);
    m_selectedInstaller = value;
    if (!same)
        Q_EMIT selectedInstallerChanged();
}

void AppState::setAvailableDisks(const QList<DiskInfo> &value)
{
    const bool same = sameDiskList(m_availableDisks, value);
    m_availableDisks = value;
    if (!same)
        Q_EMIT availableDisksChanged();
}

void AppState::setSelectedDisk(const std::optional<DiskInfo> &value)
{
    const bool same = sameDisk(m_selectedDisk, value);
    m_selectedDisk = value;
    if (!same)
        Q_EMIT selectedDiskChanged();
}

void AppState::setSelectedDisks(const QList<DiskInfo> &value)
{
    const bool same = sameDiskList(m_selectedDisks, value);
    m_selectedDisks = value;
    if (!same)
        Q_EMIT selectedDisksChanged();
}

void AppState::setIsCreatingUSB(bool value) { if (assign(m_isCreatingUSB, value)) Q_EMIT isCreatingUSBChanged(); }
void AppState::setIsCreatingISO(bool value) { if (assign(m_isCreatingISO, value)) Q_EMIT isCreatingISOChanged(); }
void AppState::setIsInstallingPKG(bool value) { if (assign(m_isInstallingPKG, value)) Q_EMIT isInstallingPKGChanged(); }
void AppState::setIsScanning(bool value) { if (assign(m_isScanning, value)) Q_EMIT isScanningChanged(); }
void AppState::setIsLoadingDisks(bool value) { if (assign(m_isLoadingDisks, value)) Q_EMIT isLoadingDisksChanged(); }
void AppState::setScanResults(const QString &value) { if (assign(m_scanResults, value)) Q_EMIT scanResultsChanged(); }
void AppState::setShowProgressIndicator(bool value) { if (assign(m_showProgressIndicator, value)) Q_EMIT showProgressIndicatorChanged(); }
void AppState::setProgressPercentage(double value) { if (assign(m_progressPercentage, value)) Q_EMIT progressPercentageChanged(); }
void AppState::setCurrentPhase(const QString &value) { if (assign(m_currentPhase, value)) Q_EMIT currentPhaseChanged(); }
void AppState::setIsIndeterminateProgress(bool value) { if (assign(m_isIndeterminateProgress, value)) Q_EMIT isIndeterminateProgressChanged(); }
void AppState::setShowAlert(bool value)
{
    // A question put away lets go of the drives it held; its answer claims them again.
    if (!value)
        if (const DriveClaimPtr claim = m_alertClaim.lock())
            claim->release();
    if (assign(m_showAlert, value))
        Q_EMIT showAlertChanged();
}
void AppState::setAlertTitle(const QString &value) { if (assign(m_alertTitle, value)) Q_EMIT alertTitleChanged(); }
void AppState::setAlertMessage(const QString &value) { if (assign(m_alertMessage, value)) Q_EMIT alertMessageChanged(); }
void AppState::setShowFirstLaunchKeychain(bool value) { if (assign(m_showFirstLaunchKeychain, value)) Q_EMIT showFirstLaunchKeychainChanged(); }

void AppState::setAlertPrimaryButton(const AlertButton &button)
{
    m_alertPrimaryButton = button;
    Q_EMIT alertButtonsChanged();
}

void AppState::setAlertSecondaryButton(const std::optional<AlertButton> &button)
{
    m_alertSecondaryButton = button;
    Q_EMIT alertButtonsChanged();
}

void AppState::setActiveSheet(const std::optional<AppSheet> &sheet)
{
    const bool same = m_activeSheet.has_value() == sheet.has_value() && (!sheet || *m_activeSheet == *sheet);
    m_activeSheet = sheet;
    if (!same)
        Q_EMIT activeSheetChanged();
}

ProgressManager *AppState::makeTask()
{
    return new ProgressManager(this);
}

void AppState::appendTask(ProgressManager *task)
{
    if (!task)
        return;
    if (task->parent() != this)
        task->setParent(this);
    m_activeTasks.append(task);
    Q_EMIT activeTasksChanged();
}

void AppState::removeTask(const QUuid &taskID)
{
    const auto removed = m_activeTasks.removeIf([&](ProgressManager *t) { return t->id() == taskID; });
    if (removed > 0)
        Q_EMIT activeTasksChanged();
}

void AppState::removeFirstTask(const QUuid &taskID)
{
    for (qsizetype i = 0; i < m_activeTasks.size(); ++i) {
        if (m_activeTasks.at(i)->id() == taskID) {
            m_activeTasks.removeAt(i);
            Q_EMIT activeTasksChanged();
            return;
        }
    }
}

void AppState::setDialogParent(QObject *parent)
{
    m_dialogParent = parent;
}

QObject *AppState::dialogParent() const
{
    return m_dialogParent.data();
}

// ---- start-up -----------------------------------------------------------------

void AppState::performStartupTasks()
{
    {
        // Every layer's leftovers go under one claim, before this launch
        // starts any child process; the downloads' go as the manager is made.
        const TemporaryFolderClaim::LaunchCleanUp cleanUp;
        removeLeftoverRestoreImages();
        DownloadManager::shared();
    }
    QPointer<AppState> weak(this);
    DiskUtility::detachSharedSupportVolumes([weak](const DiskUtility::Result<qint64> &result) {
        if (AppState *self = weak.data())
            self->logSharedSupportDetach(result);
    });
    Dispatch::mainAfter(100, [weak] {
        if (AppState *self = weak.data()) {
            self->refreshDisks();
            self->scanForInstallers(true);
        }
    });
}

void AppState::logSharedSupportDetach(const DiskUtility::Result<qint64> &result)
{
    if (const auto *error = std::get_if<DiskUtility::Error>(&result)) {
        Utilities::logError(QStringLiteral("Failed to eject Shared Support volumes: ") + error->description);
        return;
    }
    const qint64 count = std::get<qint64>(result);
    if (count < 1)
        return;
    Utilities::logDefault(QStringLiteral("Ejected %1 Shared Support volume(s)").arg(count));
    QPointer<AppState> weak(this);
    Dispatch::main([weak] {
        if (AppState *self = weak.data())
            self->refreshDisks();
    });
}

void AppState::offerKeychainOnFirstLaunch()
{
    if (UserDefaults::standard().boolForKey(AppSettings::Keys::hasShownKeychainPrompt))
        return;
    QPointer<AppState> weak(this);
    Dispatch::mainAfter(1000, [weak] {
        if (AppState *self = weak.data()) {
            self->setShowFirstLaunchKeychain(true);
            UserDefaults::standard().setBool(AppSettings::Keys::hasShownKeychainPrompt, true);
        }
    });
}

// ---- cancel and reset ---------------------------------------------------------

void AppState::cancelCurrentOperation()
{
    m_progressManager->cancel(true);
    QPointer<AppState> weak(this);
    Dispatch::main([weak] {
        if (AppState *self = weak.data())
            self->resetAfterCancel();
    });
}

void AppState::resetAfterCancel()
{
    // Drive writes and disk-image builds run on their own tasks, not the
    // current one: while any of them still runs, its flag stays up and the
    // installer images they use stay attached.
    bool driveWriteRunning = false;
    bool imageBuildRunning = false;
    for (ProgressManager *task : std::as_const(m_activeTasks)) {
        if (task->isCompleted())
            continue;
        if (task->operationType() == QLatin1String("usb"))
            driveWriteRunning = true;
        else if (task->operationType() == QLatin1String("iso"))
            imageBuildRunning = true;
    }
    setIsCreatingUSB(driveWriteRunning);
    setIsCreatingISO(imageBuildRunning);
    setIsInstallingPKG(false);
    setIsScanning(false);
    m_progressManager->reset();
    if (!driveWriteRunning && !imageBuildRunning) {
        QPointer<AppState> weak(this);
        DiskUtility::detachSharedSupportVolumes([weak](const DiskUtility::Result<qint64> &result) {
            if (AppState *self = weak.data())
                self->logSharedSupportDetach(result);
        });
    }
    QPointer<AppState> weak(this);
    Dispatch::mainAfter(500, [weak] {
        if (AppState *self = weak.data())
            self->refreshDisks();
    });
}

// ---- alerts -------------------------------------------------------------------

void AppState::showAlert(const QString &title, const QString &message)
{
    showAlert(title, message, AlertButton::defaultButton(QStringLiteral("OK")), std::nullopt);
}

void AppState::showAlert(const QString &title, const QString &message, const AlertButton &primary,
                         const std::optional<AlertButton> &secondary)
{
    setAlertTitle(title);
    setAlertMessage(message);
    m_alertPrimaryButton = primary;
    m_alertSecondaryButton = secondary;
    Q_EMIT alertButtonsChanged();
    // A second alert replaces the first even while it is shown.
    if (m_showAlert)
        Q_EMIT showAlertChanged();
    setShowAlert(true);
}

// ---- finished downloads -------------------------------------------------------

void AppState::handleFinishedDownload(const QString &id, const DownloadResult &result)
{
    Q_UNUSED(id);
    const QUrl *saved = std::get_if<QUrl>(&result);
    if (!saved)
        return;
    const auto stored = UserDefaults::standard().object(AppSettings::Keys::autoInstallAfterDownload);
    // Absent or not a Boolean counts as on.
    if (stored && stored->typeId() == QMetaType::Bool && !stored->toBool())
        return;
    const QUrl file = *saved;
    QPointer<AppState> weak(this);
    Dispatch::main([weak, file] {
        AppState *self = weak.data();
        if (!self || self->isInstallingPKG() || self->isCreatingUSB() || self->isCreatingISO())
            return;
        if (QFileInfo(file.path()).suffix().toLower() == QLatin1String("app")) {
            self->pendingInstallerSelection = file.isLocalFile() ? file.toLocalFile() : file.path();
            self->scanForInstallers(true);
        } else {
            self->installPackage(file);
        }
    });
}

// ---- administrator password ---------------------------------------------------

void AppState::requestAdministratorPassword(std::function<void(const QString &password)> then)
{
    QPointer<AppState> weak(this);
    AdministratorPasswordPrompt::request(this, dialogParent(), std::move(then), [weak](const QString &message) {
        if (AppState *self = weak.data())
            self->progressManager()->complete(false, message);
    });
}

void AppState::askAdministratorPassword(const std::function<void(const QString &password)> &then)
{
    QPointer<AppState> weak(this);
    AdministratorPasswordPrompt::ask(dialogParent(), then, [weak](const QString &message) {
        if (AppState *self = weak.data())
            self->progressManager()->complete(false, message);
    });
}

void AppState::obtainAdministratorPassword(std::function<void(const QString &password)> then,
                                           const DriveClaimPtr &claim)
{
    QPointer<AppState> weak(this);
    AdministratorPasswordPrompt::obtain(
        this, dialogParent(),
        [then = std::move(then), claim](const QString &password) {
            then(password);
            if (claim)
                claim->release();
        },
        [weak, claim](const QString &message) {
            if (claim)
                claim->release();
            if (AppState *self = weak.data())
                self->progressManager()->complete(false, message);
        });
}
