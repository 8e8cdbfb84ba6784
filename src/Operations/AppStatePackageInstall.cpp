// Installing an installer package: the checks, the installer run with
// administrator rights, the rescan that selects the new installer and what
// happens to the package file afterwards.
#include "Operations/AppState.h"

#include "Platform/ByteCount.h"
#include "Platform/Dispatch.h"
#include "Platform/ModalAlert.h"
#include "Platform/Shell.h"
#include "Platform/SystemPaths.h"
#include "Platform/UserDefaults.h"
#include "Platform/Workspace.h"
#include "Services/AppSettings.h"
#include "Services/KeychainHelper.h"
#include "Services/UnifiedCommandExecutor.h"
#include "Services/Utilities.h"

#include <QFileInfo>
#include <QPointer>
#include <QStorageInfo>

#include <cmath>

namespace {

// What a package install leaves on the start-up disk besides the package.
constexpr qint64 kInstallHeadroom = 2'000'000'000;

// A URL that is not a local file falls back to its path part.
QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path();
}

// The AppleScript that runs a command line through the system's own
// administrator prompt; the command's arguments are already quoted.
QString administratorScript(const QString &command)
{
    // Backslashes are doubled before quotes are escaped, so the backslashes added for quotes are
    // not doubled again: a"b becomes a\"b.
    QString escaped = command;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QStringLiteral("do shell script \"") + escaped + QStringLiteral("\" with administrator privileges");
}

} // namespace

// No message when the package size is unknown or not positive, or when free space is unknown, not
// positive or enough. A 10,000,000,000-byte package needs 12,000,000,000 bytes, so 11,000,000,000
// bytes available gives a message and 12,000,000,000 gives none.
std::optional<QString> AppState::packageSpaceMessage(std::optional<qint64> packageSize, std::optional<qint64> available)
{
    if (!packageSize || *packageSize <= 0)
        return std::nullopt;
    const qint64 need = *packageSize + kInstallHeadroom;
    if (!available || *available <= 0 || *available >= need)
        return std::nullopt;
    return QStringLiteral("Not enough free space on your startup disk to install this installer — ") + ByteCount::fileSize(need)
        + QStringLiteral(" needed, ") + ByteCount::fileSize(*available) + QStringLiteral(" available.");
}

std::optional<QString> AppState::checkFreeSpaceForPackage(const QUrl &packageURL)
{
    const QFileInfo package(localPath(packageURL));
    // The size is known only for a regular file; anything else skips the space check.
    const std::optional<qint64> size = package.isFile() ? std::optional<qint64>(package.size()) : std::nullopt;
    std::optional<qint64> available;
    const QStorageInfo startupDisk(SystemPaths::map(QStringLiteral("/")));
    // A startup volume that is not valid or not ready leaves the free space unknown, which also
    // skips the check.
    if (startupDisk.isValid() && startupDisk.isReady())
        available = startupDisk.bytesAvailable();
    return packageSpaceMessage(size, available);
}

// Runs on the background queue queued by installPackage; both outcomes go back to the main thread
// through the failed and finished callbacks.
void AppState::runPackageInstaller(const QUrl &packageURL)
{
    QPointer<AppState> weak(this);
    ProgressManager *task = m_progressManager;
    const QString path = localPath(packageURL);
    const QString macPath = SystemPaths::unmap(path);
    auto failed = [weak](const PackageError &error) {
        Dispatch::main([weak, error] {
            if (AppState *self = weak.data())
                self->packageValidationFailed(error);
        });
    };
    auto finished = [weak, packageURL](qint32 status, const QString &output) {
        Dispatch::main([weak, status, output, packageURL] {
            if (AppState *self = weak.data())
                self->packageInstallFinished(status, output, packageURL);
        });
    };

    if (!QFileInfo::exists(path)) {
        failed({PackageError::fileNotFound, QStringLiteral("Package file not found at: ") + macPath});
        return;
    }
    task->update(-1, QStringLiteral("Validating package file..."), QStringLiteral("Validating"));
    task->update(-1, QStringLiteral("Checking free space..."), QStringLiteral("Checking free space"));
    if (const auto message = checkFreeSpaceForPackage(packageURL)) {
        failed({PackageError::notEnoughSpace, *message});
        return;
    }
    task->update(-1, QStringLiteral("Installing macOS package..."), QStringLiteral("Installing"));

    // The package path is shell-quoted before being put into the command, whose target is the root
    // volume.
    const QString command = QStringLiteral("/usr/sbin/installer -pkg ") + Shell::quote(macPath) + QStringLiteral(" -target /");

    // The saved password first; any failure of that run (a wrong or changed
    // password among others) leaves the choice to the system's own prompt.
    if (const auto password = KeychainHelper::getAdminPassword()) {
        const auto result =
            UnifiedCommandExecutor::executeAndWait(command, UnifiedCommandExecutor::CommandType::sudo(*password));
        if (result.status == 0) {
            // A password that worked is saved again.
            KeychainHelper::saveAdminPassword(*password);
            finished(0, result.output);
            return;
        }
    }
    // Reached when no password is saved or the sudo run failed; whatever status and output this
    // run gives are reported as the result.
    const auto result =
        UnifiedCommandExecutor::executeAndWait(administratorScript(command), UnifiedCommandExecutor::CommandType::appleScript());
    finished(result.status, result.output);
}

// A failure before the installer ran clears the pending hints, so a later scan does not select
// from them, and clears the busy flag.
void AppState::packageValidationFailed(const PackageError &error)
{
    pendingInstallerSelection.reset();
    pendingInstallerBuild.reset();
    setIsInstallingPKG(false);
    m_progressManager->complete(false, QStringLiteral("Failed to prepare package installation: ") + error.localizedDescription);
}

void AppState::packageInstallFinished(qint32 status, const QString &output, const QUrl &packageURL)
{
    // The flag is cleared first so another install can start; a failed run also drops the hints,
    // while a successful one keeps them for the rescan.
    setIsInstallingPKG(false);
    if (status != 0) {
        pendingInstallerSelection.reset();
        pendingInstallerBuild.reset();
        m_progressManager->complete(false, Utilities::friendlyErrorMessage(output));
        return;
    }
    m_progressManager->complete(true, QStringLiteral("Package installed successfully"));
    QPointer<AppState> weak(this);
    // The rescan starts two seconds after success, and the question about the package follows one
    // second after that.
    Dispatch::mainAfter(2000, [weak, packageURL] {
        if (AppState *self = weak.data())
            self->rescanAfterPackageInstall(packageURL);
    });
}

void AppState::rescanAfterPackageInstall(const QUrl &packageURL)
{
    // The scan applies the pending hints when it selects; the question about
    // the package does not wait for the scan to end.
    scanForInstallers(false);
    QPointer<AppState> weak(this);
    Dispatch::mainAfter(1000, [weak, packageURL] {
        if (AppState *self = weak.data())
            self->handleInstalledPackage(packageURL);
    });
}

void AppState::handleInstalledPackage(const QUrl &packageURL)
{
    const QFileInfo package(localPath(packageURL));
    // A package that is already gone needs no decision.
    if (!package.exists())
        return;
    switch (AppSettings::afterInstallPackage()) {
    case AppSettings::AfterInstallPackage::keep:
        return;
    case AppSettings::AfterInstallPackage::moveToTrash:
        moveInstalledPackageToTrash(packageURL);
        return;
    case AppSettings::AfterInstallPackage::ask:
        break;
    }
    ModalAlert::Request question;
    question.messageText = QStringLiteral("Move the installer package to the Trash?");
    // The size reads as zero when the path is not a regular file.
    question.informativeText = QStringLiteral("“") + package.fileName() + QStringLiteral("” (")
        + ByteCount::fileSize(package.isFile() ? package.size() : 0)
        + QStringLiteral(") has been installed and isn't needed any more. You can change what happens here in Settings › Downloads.");
    question.buttons = {QStringLiteral("Move to Trash"), QStringLiteral("Keep")};
    question.checkboxTitle = QStringLiteral("Do this every time");
    const ModalAlert::Response answer = ModalAlert::run(question);
    // Only button 0 moves the package; any other answer keeps it.
    const bool moveIt = answer.button == 0;
    // With the checkbox on, the answer is stored, so later installs take that action without
    // asking.
    if (answer.checkboxOn)
        UserDefaults::standard().setString(AppSettings::Keys::afterInstallPackage,
                                           AppSettings::rawValue(moveIt ? AppSettings::AfterInstallPackage::moveToTrash
                                                                        : AppSettings::AfterInstallPackage::keep));
    if (moveIt)
        moveInstalledPackageToTrash(packageURL);
}

void AppState::moveInstalledPackageToTrash(const QUrl &packageURL)
{
    const QString path = localPath(packageURL);
    QString error;
    // A failed move shows the error text; a successful one is logged with the unmapped path.
    if (!Workspace::moveToTrash(path, &error)) {
        showAlert(QStringLiteral("Couldn't Move Package to Trash"), error);
        return;
    }
    Utilities::logInfo(QStringLiteral("Moved installed package to the Trash: ") + SystemPaths::unmap(path));
}
