#include "Views/Main/ProgressCard.h"

#include "Operations/AppState.h"
#include "Platform/ByteCount.h"
#include "Services/ProgressManager.h"
#include "Services/Utilities.h"
#include "Views/Main/ViewStyle.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace ProgressCard {
namespace {

const QString kUSB = QStringLiteral("usb");
const QString kISO = QStringLiteral("iso");
const QString kPKG = QStringLiteral("pkg");

QString completedTitle(const QString &type, bool success)
{
    if (type == kUSB)
        return success ? QStringLiteral("Bootable USB Disk Creation Complete")
                       : QStringLiteral("Bootable USB Disk Creation Failed");
    if (type == kISO)
        return success ? QStringLiteral("Bootable ISO Creation Complete") : QStringLiteral("Bootable ISO Creation Failed");
    if (type == kPKG)
        return success ? QStringLiteral("Package Installation Complete") : QStringLiteral("Package Installation Failed");
    return success ? QStringLiteral("Operation Complete") : QStringLiteral("Operation Failed");
}

// "<kind> for <installer>"; a task without an installer (the "Untitled"
// volume of a multi-installer job) says what it does in its own name.
QString creatingTitle(const QString &kind, const Snapshot &s)
{
    if (!s.installerName.isEmpty())
        return QStringLiteral("Creating ") + kind + QStringLiteral(" for ") + s.installerName;
    if (!s.taskName.isEmpty())
        return s.taskName;
    return QStringLiteral("Creating ") + kind;
}

QString runningTitle(const Snapshot &s)
{
    const QString usb = creatingTitle(QStringLiteral("Bootable USB"), s);
    const QString iso = creatingTitle(QStringLiteral("Bootable ISO"), s);
    const QString other = QStringLiteral("Processing...");
    if (!s.isCurrentTask) {
        // A job task says what it is itself, whatever else runs meanwhile.
        if (s.operationType == kUSB)
            return usb;
        if (s.operationType == kISO)
            return iso;
        return other;
    }
    if (s.isInstallingPKG)
        return QStringLiteral("Installing macOS Installer Package");
    if (s.isScanning)
        return QStringLiteral("Scanning for macOS Installers");
    if (s.isCreatingUSB)
        return usb;
    if (s.isCreatingISO)
        return iso;
    return other;
}

QString statusLine(const Snapshot &s)
{
    if (s.isCompleted && s.completionSuccess) {
        if ((s.operationType == kUSB || s.operationType == kISO) && s.installerName.isEmpty())
            return s.taskName.isEmpty() ? QStringLiteral("The operation is completed")
                                        : QStringLiteral("The operation \u201C") + s.taskName
                    + QStringLiteral("\u201D is completed");
        if (s.operationType == kUSB)
            return QStringLiteral("The operation for creating ") + s.installerName
                + QStringLiteral(" Bootable USB Disk is completed");
        if (s.operationType == kISO)
            return QStringLiteral("The operation for creating ") + s.installerName
                + QStringLiteral(" Bootable ISO Image is completed");
        if (s.operationType == kPKG)
            return QStringLiteral("The package installation is completed");
        return QStringLiteral("The operation is completed");
    }
    if (s.isCompleted) {
        // The note stands on its own line below: not twice.
        if (!s.completionNote.isEmpty() && s.message.endsWith(s.completionNote))
            return s.message.chopped(s.completionNote.size()).trimmed();
        return s.message;
    }
    return s.phase.isEmpty() ? QStringLiteral("Preparing the operation, please wait...") : s.phase;
}

QString destinationPath(const std::optional<QUrl> &url)
{
    if (!url)
        return QStringLiteral("Desktop");
    return url->isLocalFile() ? url->toLocalFile() : url->path();
}

QList<DetailRowContent> detailRows(const Snapshot &s)
{
    QList<DetailRowContent> rows;
    const DetailRowContent source{QStringLiteral("folder.circle.fill"), QStringLiteral("Source"), s.installerName};
    const DetailRowContent target{QStringLiteral("externaldrive"), QStringLiteral("Target"), s.targetName};
    const DetailRowContent destination{QStringLiteral("opticaldisc"), QStringLiteral("Destination"),
                                    destinationPath(s.outputFileURL)};
    if (s.isCompleted) {
        if (!s.hasInstaller)
            return rows;
        rows.append({QStringLiteral("info.circle.fill"), QStringLiteral("macOS Version"),
                     Utilities::installerDisplayName(s.installerMacOSVersion) + QStringLiteral(" (")
                         + s.installerBuildNumber + QLatin1Char(')')});
        rows.append({QStringLiteral("number.circle.fill"), QStringLiteral("Installer Version"), s.installerVersion});
        rows.append({QStringLiteral("externaldrive.fill"), QStringLiteral("Installer Size"),
                     ByteCount::gigabytes(s.installerSize)});
        if (s.operationType == kISO)
            rows.append({QStringLiteral("opticaldisc"), QStringLiteral("Location"), locationName(s.outputFileURL), true});
        else if (s.operationType == kUSB)
            rows.append({QStringLiteral("externaldrive"), QStringLiteral("Target Disk"), s.targetName});
        return rows;
    }
    if (!s.isCurrentTask) {
        // A task without an installer has no source to name.
        if (!s.installerName.isEmpty())
            rows.append(source);
        if (s.operationType == kUSB)
            rows.append(target);
        else if (s.operationType == kISO)
            rows.append(destination);
        return rows;
    }
    if (s.isInstallingPKG) {
        rows.append({QStringLiteral("doc.badge.gearshape"), QStringLiteral("Operation"), QStringLiteral("Installing Package")});
        rows.append({QStringLiteral("folder"), QStringLiteral("Destination"), QStringLiteral("/Applications")});
    } else if (s.isScanning) {
        rows.append({QStringLiteral("magnifyingglass"), QStringLiteral("Operation"), QStringLiteral("Scanning for Installers")});
        rows.append({QStringLiteral("folder"), QStringLiteral("Locations"), QStringLiteral("Applications, Downloads")});
    } else {
        rows.append(source);
        if (s.isCreatingUSB)
            rows.append(target);
        else if (s.isCreatingISO)
            rows.append(destination);
    }
    return rows;
}

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

} // namespace

QColor color(Tint tint, const QPalette &palette)
{
    switch (tint) {
    case Tint::blue: return ViewStyle::systemBlue();
    case Tint::green: return ViewStyle::systemGreen();
    case Tint::red: return ViewStyle::systemRed();
    case Tint::orange: return ViewStyle::systemOrange();
    case Tint::primary: return ViewStyle::primaryText(palette);
    case Tint::secondary: return ViewStyle::secondaryText(palette);
    }
    return ViewStyle::primaryText(palette);
}

qint64 wholePercent(double percentage)
{
    // 2^63 is exact in a double; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(percentage) || percentage >= limit || percentage < -limit)
        return 0;
    return static_cast<qint64>(std::trunc(percentage));
}

QString outputLine(const QString &terminalOutput, const QString &fullTerminalOutput)
{
    if (!terminalOutput.isEmpty())
        return terminalOutput;
    // From the end, so a long log costs only its last lines.
    qsizetype end = fullTerminalOutput.size();
    while (end > 0 && isLineBreak(fullTerminalOutput.at(end - 1)))
        --end;
    qsizetype begin = end;
    while (begin > 0 && !isLineBreak(fullTerminalOutput.at(begin - 1)))
        --begin;
    return fullTerminalOutput.mid(begin, end - begin);
}

QString locationName(const std::optional<QUrl> &outputFileURL)
{
    if (!outputFileURL)
        return QStringLiteral("Desktop");
    const QString path = outputFileURL->isLocalFile() ? outputFileURL->toLocalFile() : outputFileURL->path();
    return QFileInfo(QFileInfo(path).path()).fileName();
}

QString formatElapsedTime(qint64 seconds)
{
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" seconds");
    return QString::number(seconds / 60) + QStringLiteral("m ") + QString::number(seconds % 60) + QLatin1Char('s');
}

ModalAlert::Request cancelConfirmation(const QString &taskName)
{
    ModalAlert::Request request;
    request.style = ModalAlert::Style::Warning;
    request.messageText = QStringLiteral("Cancel this operation?");
    const QString subject = taskName.isEmpty() ? QStringLiteral("The running operation")
                                               : QStringLiteral("\u201C") + taskName + QStringLiteral("\u201D");
    request.informativeText = subject
        + QStringLiteral(" will be stopped immediately. A USB drive that was being written will be left unusable "
                         "until you erase it or run the operation again.");
    request.buttons = {QStringLiteral("Stop Operation"), QStringLiteral("Continue")};
    request.destructiveButton = 0;
    return request;
}

bool confirmCancelOperation(const QString &taskName)
{
    return ModalAlert::run(cancelConfirmation(taskName)).button == 0;
}

Content content(const Snapshot &s)
{
    Content c;
    c.state = !s.isCompleted ? State::running : s.completionSuccess ? State::succeeded : State::failed;
    c.outline = c.state == State::running ? Tint::blue : c.state == State::succeeded ? Tint::green : Tint::red;
    c.title = s.isCompleted ? completedTitle(s.operationType, s.completionSuccess) : runningTitle(s);
    c.showsCertificateLink = s.isCompleted && s.certificateIssue;
    // A scan hides the Cancel of the current task only: a drive write
    // keeps its own while the installer list is read again.
    const bool scanHides = s.isCurrentTask && s.isScanning;
    c.button = s.isCompleted ? Button::done : scanHides ? Button::none : Button::cancel;
    c.statusLine = statusLine(s);
    if (s.isCompleted)
        c.note = s.completionNote;
    c.showsIcon = s.isCompleted && s.hasInstaller;

    const qint64 n = wholePercent(s.percentage);
    if (!s.isCompleted && !s.isIndeterminate)
        c.percentText = QString::number(n) + QLatin1Char('%');
    c.barIndeterminate = s.isIndeterminate;
    c.barValue = std::isfinite(s.percentage) ? std::clamp(s.percentage, 0.0, 100.0) : 0.0;
    c.barAccessibleName = s.taskName.isEmpty() ? QStringLiteral("Progress") : s.taskName;
    if (!s.isIndeterminate)
        c.barAccessibleValue = QString::number(n) + QStringLiteral(" percent, ") + s.phase;
    // An estimate has nothing left to estimate once the task has ended.
    if (!s.isCompleted)
        c.timeRemaining = s.estimatedTimeRemaining;

    c.showsOutput = !s.terminalOutput.isEmpty() || !s.fullTerminalOutput.isEmpty();
    if (c.showsOutput)
        c.outputLine = outputLine(s.terminalOutput, s.fullTerminalOutput);
    c.detailRows = detailRows(s);
    c.showsEraseWarning = !s.isCompleted && (s.isCurrentTask ? s.isCreatingUSB : s.operationType == kUSB);

    if (!s.isCompleted && !scanHides)
        c.elapsedText = QStringLiteral("Time elapsed: ") + formatElapsedTime(s.elapsedSeconds);
    if (s.isCompleted && s.finalElapsedSeconds > 0)
        c.completedText = QStringLiteral("Completed in: ") + formatElapsedTime(s.finalElapsedSeconds);
    c.completedTint = s.completionSuccess ? Tint::green : Tint::red;
    return c;
}

Snapshot snapshotOf(const ProgressManager &task, const AppState &appState)
{
    Snapshot s;
    s.taskName = task.taskName();
    s.installerName = task.installerName();
    s.targetName = task.targetName();
    s.message = task.message();
    s.phase = task.phase();
    s.operationType = task.operationType();
    s.estimatedTimeRemaining = task.estimatedTimeRemaining();
    s.terminalOutput = task.terminalOutput();
    s.fullTerminalOutput = task.fullTerminalOutput();
    s.percentage = task.percentage();
    s.isIndeterminate = task.isIndeterminate();
    s.isCompleted = task.isCompleted();
    s.completionSuccess = task.completionSuccess();
    s.certificateIssue = task.certificateIssue();
    s.completionNote = task.completionNote();
    s.outputFileURL = task.outputFileURL();
    if (const auto installer = task.installer()) {
        s.hasInstaller = true;
        s.installerMacOSVersion = installer->macOSVersion();
        s.installerBuildNumber = installer->buildNumber();
        s.installerVersion = installer->version();
        s.installerSize = installer->size();
    }
    s.isInstallingPKG = appState.isInstallingPKG();
    s.isScanning = appState.isScanning();
    s.isCreatingUSB = appState.isCreatingUSB();
    s.isCreatingISO = appState.isCreatingISO();
    s.isCurrentTask = appState.progressManager() == &task;
    return s;
}

} // namespace ProgressCard
