#include "Services/ProgressManager.h"

#include "Platform/ChildProcess.h"
#include "Platform/Dispatch.h"
#include "Platform/ProcessTree.h"
#include "Services/CertificateProblem.h"
#include "Services/HistoryStore.h"
#include "Services/NotificationPresenter.h"

#include <QLocale>
#include <QMutexLocker>
#include <QPointer>

#include <cmath>

ProgressManager::ProgressManager(QObject *parent)
    : QObject(parent)
{
}

ProgressManager::~ProgressManager() = default;

// --- published properties ---------------------------------------------------

#define FERNOLITH_SETTER(Setter, member, Type, signal) \
    void ProgressManager::Setter(Type value)           \
    {                                                  \
        if (member == value)                           \
            return;                                    \
        member = value;                                \
        Q_EMIT signal();                               \
    }

FERNOLITH_SETTER(setIsActive, m_isActive, bool, isActiveChanged)
FERNOLITH_SETTER(setMessage, m_message, const QString &, messageChanged)
FERNOLITH_SETTER(setTerminalOutputValue, m_terminalOutput, const QString &, terminalOutputChanged)
FERNOLITH_SETTER(setPhase, m_phase, const QString &, phaseChanged)
FERNOLITH_SETTER(setIsIndeterminate, m_isIndeterminate, bool, isIndeterminateChanged)
FERNOLITH_SETTER(setIsUSBCreation, m_isUSBCreation, bool, isUSBCreationChanged)
FERNOLITH_SETTER(setIsCompleted, m_isCompleted, bool, isCompletedChanged)
FERNOLITH_SETTER(setCompletionSuccess, m_completionSuccess, bool, completionSuccessChanged)
FERNOLITH_SETTER(setOperationType, m_operationType, const QString &, operationTypeChanged)
FERNOLITH_SETTER(setEstimatedTimeRemaining, m_estimatedTimeRemaining, const QString &, estimatedTimeRemainingChanged)
FERNOLITH_SETTER(setFullTerminalOutput, m_fullTerminalOutput, const QString &, fullTerminalOutputChanged)
FERNOLITH_SETTER(setCertificateIssue, m_certificateIssue, bool, certificateIssueChanged)
FERNOLITH_SETTER(setCompletionNote, m_completionNote, const QString &, completionNoteChanged)

#undef FERNOLITH_SETTER

void ProgressManager::setPercentage(double value)
{
    // Exact comparison on purpose: any new value is a change worth showing.
    if (m_percentage == value || (std::isnan(m_percentage) && std::isnan(value)))
        return;
    m_percentage = value;
    Q_EMIT percentageChanged();
}

void ProgressManager::setIsCancelling(bool value)
{
    if (m_isCancelling.exchange(value) == value)
        return;
    Q_EMIT isCancellingChanged();
}

DriveNames ProgressManager::targetDrive() const
{
    if (!m_targetDrive.isEmpty())
        return m_targetDrive;
    if (m_targetDeviceIdentifier)
        return DriveNames::ofDevice(*m_targetDeviceIdentifier);
    return {};
}

// --- process and password ----------------------------------------------------

std::shared_ptr<ChildProcess> ProgressManager::currentProcess() const
{
    QMutexLocker lock(&m_processLock);
    return m_currentProcess;
}

void ProgressManager::setCurrentProcess(std::shared_ptr<ChildProcess> process)
{
    QMutexLocker lock(&m_processLock);
    m_currentProcess = std::move(process);
}

std::optional<QString> ProgressManager::privilegedPassword() const
{
    QMutexLocker lock(&m_processLock);
    return m_privilegedPassword;
}

void ProgressManager::setPrivilegedPassword(const std::optional<QString> &password)
{
    QMutexLocker lock(&m_processLock);
    m_privilegedPassword = password;
}

void ProgressManager::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

QDateTime ProgressManager::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void ProgressManager::onMain(std::function<void()> fn)
{
    QPointer<ProgressManager> self(this);
    Dispatch::main([self, fn = std::move(fn)] {
        if (self)
            fn();
    });
}

// --- life cycle ----------------------------------------------------------------

void ProgressManager::start(const QString &message, bool isIndeterminate, bool isUSBCreation)
{
    ++m_starts;
    onMain([this, message, isIndeterminate, isUSBCreation] {
        setIsActive(true);
        setMessage(message);
        setTerminalOutputValue(QString());
        setPercentage(0);
        setIsIndeterminate(isIndeterminate);
        setIsCancelling(false);
        setPhase(QString());
        m_lastPercentage = 0;
        m_rawUSBOutput.clear();
        m_puppetStringsTail.reset();
        setIsUSBCreation(isUSBCreation);
        m_isParsingInstallMedia = isUSBCreation;
        m_mediaBandLower = 0;
        m_mediaBandUpper = 100;
        m_lastMediaPercent = 0;
        m_wasCancelled = false;
        setCertificateIssue(false);
        setCompletionNote(QString());
        setIsCompleted(false);
        setCompletionSuccess(false);
        m_startTime = now();
        setEstimatedTimeRemaining(QString());
        setFullTerminalOutput(QString());
    });
}

void ProgressManager::update(double percentage, const std::optional<QString> &message,
                             const std::optional<QString> &phase)
{
    if (isCancelling())
        return;
    onMain([this, percentage, message, phase] {
        // "0 or more" is false for NaN as well: then only the texts change.
        if (percentage >= 0 && !m_isIndeterminate) {
            setPercentage(percentage);
            m_lastPercentage = percentage;
            updateTimeEstimate();
        }
        if (message)
            setMessage(*message);
        if (phase)
            setPhase(*phase);
        if (!m_isUSBCreation && !m_isParsingInstallMedia)
            setTerminalOutputValue(QString());
    });
}

void ProgressManager::updateTimeEstimate()
{
    if (!m_startTime)
        return;
    const double p = m_percentage;
    if (!(p > 0))
        return;
    if (p < 5 || p >= 100) {
        setEstimatedTimeRemaining(QString());
        return;
    }
    const double elapsed = double(m_startTime->msecsTo(now())) / 1000.0;
    const double remaining = elapsed / p * 100.0 - elapsed;
    if (remaining > 60)
        setEstimatedTimeRemaining(QStringLiteral("About %1 minute(s) remaining").arg(qint64(remaining / 60)));
    else if (remaining > 0)
        setEstimatedTimeRemaining(QStringLiteral("Less than a minute remaining"));
    else
        setEstimatedTimeRemaining(QStringLiteral("Finishing up..."));
}

void ProgressManager::setTerminalOutput(const QString &text)
{
    onMain([this, text] {
        if (!isCancelling())
            setTerminalOutputValue(text);
    });
}

void ProgressManager::log(const QString &line)
{
    // A fresh formatter per line, in the user's current locale and zone.
    const QString stamp = QLocale().toString(now().toLocalTime(), QStringLiteral("HH:mm:ss"));
    appendFullOutput(QLatin1Char('[') + stamp + QStringLiteral("] ") + line + QLatin1Char('\n'));
}

void ProgressManager::appendFullOutput(const QString &text)
{
    if (text.isEmpty())
        return;
    onMain([this, text] { setFullTerminalOutput(m_fullTerminalOutput + text); });
}

void ProgressManager::complete(bool success, const QString &message)
{
    setPrivilegedPassword(std::nullopt);
    onMain([this, success, message] {
        setIsCompleted(true);
        setCompletionSuccess(success);
        recordHistory(success, message);
        if (!m_wasCancelled && !m_suppressNotification) {
            QString title;
            if (!m_taskName.isEmpty())
                title = m_taskName;
            else if (m_operationType == QLatin1String("pkg"))
                title = QStringLiteral("Installer package");
            else if (!m_installerName.isEmpty())
                title = m_installerName;
            else
                title = QStringLiteral("Fernolith");
            NotificationPresenter::postCompletion(title, success, message);
        }
        if (success) {
            setPercentage(100);
            setMessage(message);
            setPhase(QStringLiteral("Completed"));
        } else {
            setMessage(message);
            setPhase(QStringLiteral("Failed"));
        }
    });
}

void ProgressManager::recordHistory(bool success, const QString &message)
{
    std::optional<HistoryEntry::Kind> kind = m_historyKind;
    if (!kind) {
        if (m_operationType == QLatin1String("usb"))
            kind = HistoryEntry::Kind::usb;
        else if (m_operationType == QLatin1String("iso"))
            kind = HistoryEntry::Kind::image;
        else if (m_operationType == QLatin1String("pkg"))
            kind = HistoryEntry::Kind::package;
        else
            return;
    }

    QString title;
    if (!m_taskName.isEmpty()) {
        title = m_taskName;
    } else if (!m_installerName.isEmpty()) {
        title = m_installerName;
    } else {
        switch (*kind) {
        case HistoryEntry::Kind::download: title = QStringLiteral("Download"); break;
        case HistoryEntry::Kind::usb: title = QStringLiteral("Bootable USB"); break;
        case HistoryEntry::Kind::image: title = QStringLiteral("Disk Image"); break;
        case HistoryEntry::Kind::package: title = QStringLiteral("Package Install"); break;
        case HistoryEntry::Kind::restore: title = QStringLiteral("Image to USB"); break;
        case HistoryEntry::Kind::multiInstaller: title = QStringLiteral("Multi-Installer USB"); break;
        }
    }

    QString detail = message;
    if (success) {
        if (m_outputFileURL)
            detail = message + QStringLiteral(" — ") + m_outputFileURL->path();
    } else if (CertificateProblem::isNamedIn(m_fullTerminalOutput + QLatin1Char(' ') + message)) {
        setCertificateIssue(true);
    }
    // A cancel that came too late to stop the work leaves a success, which
    // is recorded as one.
    if (m_wasCancelled && !success)
        detail = QStringLiteral("Cancelled");

    HistoryStore::shared().record(*kind, title, detail, success, m_startTime, m_fullTerminalOutput);
}

void ProgressManager::cancel(bool resetAfterDelay)
{
    if (isCancelling())
        return;
    setIsCancelling(true);
    m_wasCancelled = true;
    setPhase(QStringLiteral("Cancelling..."));
    setMessage(QStringLiteral("Cancelling..."));
    setTerminalOutputValue(QStringLiteral("Stopping the running process..."));
    setEstimatedTimeRemaining(QString());

    const std::shared_ptr<ChildProcess> process = currentProcess();
    const std::optional<QString> password = privilegedPassword();
    if (process) {
        Dispatch::global([process, password] { killProcessTree(process, password); },
                         Dispatch::QoS::UserInitiated);
    }
    if (resetAfterDelay) {
        QPointer<ProgressManager> self(this);
        // A run started after this cancel is not the one to reset: that
        // would drop its process, which a later cancel could then not stop.
        const quint64 run = m_starts;
        Dispatch::mainAfter(300, [self, run] {
            if (self && self->m_starts == run)
                self->reset();
        });
    }
}

void ProgressManager::reset()
{
    setIsActive(false);
    setIsIndeterminate(false);
    setIsCancelling(false);
    setPhase(QString());
    {
        QMutexLocker lock(&m_processLock);
        m_currentProcess.reset();
        m_privilegedPassword.reset();
    }
    m_lastPercentage = 0;
    m_rawUSBOutput.clear();
    m_puppetStringsTail.reset();
    setTerminalOutputValue(QString());
    setIsUSBCreation(false);
    m_isParsingInstallMedia = false;
    m_mediaBandLower = 0;
    m_mediaBandUpper = 100;
    m_lastMediaPercent = 0;
    setIsCompleted(false);
    setCompletionSuccess(false);
    setCompletionNote(QString());
    setOperationType(QString());
}

// --- the cancel path ------------------------------------------------------------

QList<qint32> ProgressManager::descendantProcessIDs(qint32 pid)
{
    return ProcessTree::descendants(pid);
}

void ProgressManager::killProcessTree(const std::shared_ptr<ChildProcess> &process,
                                      const std::optional<QString> &password)
{
    ProcessTree::stop(process, password);
}
