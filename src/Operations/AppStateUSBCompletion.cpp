// The end of every drive write: success or failure from the tool's status
// and output, the verification, the installer's icon, the eject, the task's
// completion, its completion callback and the USB flag.
#include "Operations/AppState.h"

#include "Operations/MediaVerifier.h"
#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "Platform/ToolRunner.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QCoreApplication>
#include <QPointer>
#include <QRegularExpression>


namespace {

const QString kSuccessMarker = QStringLiteral("install media now available");

} // namespace

void AppState::handleUSBCreationResult(qint32 status, const QString &output, const QString &password,
                                       const DiskInfo &disk, const InstallerApp &installer, ProgressManager *task)
{
    const QString volume = disk.volumeName;
    Utilities::logDefault(QStringLiteral("USB Creation for ") + volume + QStringLiteral(" completed with status: ")
                          + QString::number(status));
    const bool hasCompletionHandler = usbCompletionHandlerStorage.contains(task->id());

    if (status == -1) {
        endCancelledUSBWrite(task);
        return;
    }

    if (status == 0 || output.contains(kSuccessMarker, Qt::CaseInsensitive)) {
        // Where the tool says the media is: the fallback when the written
        // volume no longer answers to its old device identifier (an APFS
        // volume's container is replaced by the new file system).
        DiskInfo written = disk;
        static const QRegularExpression reported(QStringLiteral("install media now available at \"([^\"\r\n]+)\""),
                                                 QRegularExpression::CaseInsensitiveOption);
        QRegularExpressionMatch match;
        for (auto it = reported.globalMatch(output); it.hasNext();)
            match = it.next();
        if (match.hasMatch())
            written.mountPoint = match.captured(1);
        QPointer<AppState> weak(this);
        QPointer<ProgressManager> weakTask(task);
        Dispatch::global(
            [weak, weakTask, written, installer, password, hasCompletionHandler] {
                // The keychain may wait on its service: never on the main thread.
                KeychainHelper::saveAdminPassword(password);
                AppState *self = weak.data();
                if (self && weakTask)
                    self->finishUSBWrite(written, weakTask.data(), installer, hasCompletionHandler);
            },
            Dispatch::QoS::Utility);
        return;
    }

    const QString detail = Utilities::cleanOutput(output, 3);
    task->complete(false, detail.isEmpty() ? QStringLiteral("Failed to create Bootable USB")
                                           : QStringLiteral("Failed to create Bootable USB on ") + volume
                                                 + QStringLiteral(": ") + detail);
    fireUSBCompletion(task->id(), false);
    updateUSBCreationFlag();
}

void AppState::endCancelledUSBWrite(ProgressManager *task)
{
    task->complete(false, QStringLiteral("Operation cancelled"));
    const QUuid id = task->id();
    QPointer<AppState> weak(this);
    Dispatch::main([weak, id] {
        AppState *self = weak.data();
        if (!self)
            return;
        self->removeTask(id);
        self->fireUSBCompletion(id, false);
        self->updateUSBCreationFlag();
    });
}

void AppState::finishUSBWrite(const DiskInfo &disk, ProgressManager *task, const InstallerApp &installer,
                              bool hasCompletionHandler)
{
    const QString volume = disk.volumeName;
    // The volume this write produced, read before anything else can take
    // its identifier; a job's volume is the job's to account for.
    const std::optional<DiskInfo> written =
        hasCompletionHandler ? std::nullopt : currentVolumeRecord(disk.deviceIdentifier);
    QString device = disk.deviceIdentifier;
    QString mountPoint;
    if (const auto mounted = DiskUtility::mountPoint(device)) {
        mountPoint = *mounted;
    } else {
        mountPoint = disk.mountPoint;
        // The eject goes to the device that now holds the volume.
        if (const auto now = DiskUtility::deviceIdentifier(mountPoint))
            device = *now;
    }
    const auto [passed, summary] = verifyWrittenDrive(mountPoint, task);

    auto onMain = [this, task](std::function<void(AppState *, ProgressManager *)> step) {
        onMainWithTask(task, std::move(step));
    };

    if (summary && !passed) {
        const QString message = QStringLiteral("The installer was written to ") + volume
            + QStringLiteral(", but verification failed: ") + *summary;
        onMain([message](AppState *self, ProgressManager *t) {
            t->complete(false, message);
            self->fireUSBCompletion(t->id(), false);
            self->updateUSBCreationFlag();
        });
        return;
    }
    const QString extra = summary ? QStringLiteral(" Verified: ") + summary->toLower() + QLatin1Char('.') : QString();

    if (task->isCancelling()) {
        onMain([](AppState *self, ProgressManager *t) { self->endCancelledUSBWrite(t); });
        return;
    }

    task->update(100, QStringLiteral("Finishing"), QStringLiteral("Applying the installer icon..."));
    applyInstallerIcon(mountPoint, installer);

    // A volume of a multi-installer job is ejected by the job, after its last step.
    QString ejectNote;
    if (!hasCompletionHandler && UserDefaults::standard().boolForKey(AppSettings::Keys::autoEjectUSB)) {
        task->update(-1, QStringLiteral("Ejecting"), QStringLiteral("Ejecting ") + volume + QStringLiteral("..."));
        ejectNote = ejectDriveNotingFailure(device);
    }

    const QString message =
        QStringLiteral("Successfully created Bootable USB on ") + volume + QLatin1Char('!') + extra + ejectNote;
    onMain([message, ejectNote, written](AppState *self, ProgressManager *t) {
        // The card shows its own completion line: the drive still attached
        // is said beside it.
        t->setCompletionNote(ejectNote.trimmed());
        t->complete(true, message);
        self->fireUSBCompletion(t->id(), true, written);
        self->updateUSBCreationFlag();
    });
}

std::pair<bool, std::optional<QString>> AppState::verifyWrittenDrive(const QString &mountPoint, ProgressManager *task)
{
    const AppSettings::VerifyLevel level = AppSettings::verifyLevel();
    if (level == AppSettings::VerifyLevel::off || task->isCancelling())
        return {false, std::nullopt};

    task->update(92, QStringLiteral("Verifying"), QStringLiteral("Verifying the USB drive..."));
    const MediaVerifier::Result structure = MediaVerifier::checkDrive(mountPoint);
    if (!structure.passed)
        return {false, structure.summary};
    if (level == AppSettings::VerifyLevel::quick)
        return {true, structure.summary};

    task->update(93, QStringLiteral("Verifying"), QStringLiteral("Reading the installer back from the drive..."));
    QPointer<ProgressManager> weakTask(task);
    const MediaVerifier::Result readBack = MediaVerifier::readBack(mountPoint, task, [weakTask](const QString &chunk) {
        if (weakTask)
            weakTask->handlePuppetStringsOutput(chunk, QStringLiteral("Reading back"), 93, 99);
    });
    if (!readBack.passed)
        return {false, readBack.summary};
    return {true, structure.summary + QStringLiteral("; ") + readBack.summary.toLower()};
}

void AppState::applyInstallerIcon(const QString &volumePath, const InstallerApp &installer)
{
    auto apply = [volumePath, installer] {
        const QIcon icon = Workspace::iconForFile(SystemPaths::map(installer.path()));
        if (Workspace::setIcon(icon, SystemPaths::map(volumePath)))
            Utilities::logDefault(QStringLiteral("Applied installer icon to ") + volumePath);
        else
            Utilities::logError(QStringLiteral("Failed to apply installer icon to ") + volumePath);
    };
    if (Dispatch::isMainThread())
        apply();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), apply, Qt::BlockingQueuedConnection);
}

std::optional<QString> AppState::ejectDrive(const QString &deviceIdentifier)
{
    ToolRunner::Options options;
    options.errorOutput = ToolRunner::ErrorOutput::Merge;
    const ToolRunner::Result result =
        ToolRunner::run(QStringLiteral("/usr/sbin/diskutil"), {QStringLiteral("eject"), deviceIdentifier}, options);
    if (result.launched && result.status == 0 && !result.endedBySignal)
        return std::nullopt;
    QString reason = result.launched ? Utilities::cleanOutput(QString::fromUtf8(result.output), 3)
                                     : QStringLiteral("diskutil couldn't be started: ") + result.launchError;
    if (reason.isEmpty())
        reason = QStringLiteral("diskutil eject failed");
    Utilities::logError(QStringLiteral("Failed to eject ") + deviceIdentifier + QStringLiteral(": ") + reason);
    return reason;
}

QString AppState::ejectDriveNotingFailure(const QString &deviceIdentifier)
{
    // The user would otherwise unplug a drive that is still attached.
    const auto failure = ejectDrive(deviceIdentifier);
    if (!failure)
        return QString();
    return QStringLiteral(" The drive (") + deviceIdentifier + QStringLiteral(") couldn't be ejected (") + *failure
        + QStringLiteral("); eject it before unplugging it.");
}

void AppState::fireUSBCompletion(const QUuid &taskID, bool success, const std::optional<DiskInfo> &writtenVolume)
{
    // Taken out before the call: each callback runs at most once.
    const CompletionHandler handler = usbCompletionHandlerStorage.take(taskID);
    if (handler) {
        handler(success);
        return;
    }
    // Without a callback the write stood on its own (a multi-installer job
    // refreshes the list itself when it ends). Ended tasks may have left
    // the list already: the state still owns them.
    for (ProgressManager *task : findChildren<ProgressManager *>(Qt::FindDirectChildrenOnly)) {
        if (task->id() == taskID && task->operationType() == QLatin1String("usb")) {
            // A refused, failed or cancelled write vouches for nothing that
            // may now answer at the drive's identifier.
            driveWriteEnded(success ? writtenVolume : std::nullopt);
            return;
        }
    }
}

void AppState::updateUSBCreationFlag()
{
    QPointer<AppState> weak(this);
    Dispatch::main([weak] {
        if (AppState *self = weak.data())
            self->applyUSBCreationFlag();
    });
}

void AppState::applyUSBCreationFlag()
{
    for (ProgressManager *task : std::as_const(m_activeTasks))
        if (task->operationType() == QLatin1String("usb") && !task->isCompleted())
            return;
    setIsCreatingUSB(false);
}

void AppState::onMainWithTask(ProgressManager *task, std::function<void(AppState *, ProgressManager *)> step)
{
    QPointer<AppState> weak(this);
    QPointer<ProgressManager> weakTask(task);
    Dispatch::main([weak, weakTask, step = std::move(step)] {
        AppState *self = weak.data();
        ProgressManager *t = weakTask.data();
        if (self && t)
            step(self, t);
    });
}
