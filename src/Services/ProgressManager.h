#pragma once

#include "Services/DriveNames.h"
#include "Services/HistoryEntry.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ChildProcess;
class InstallerApp;

// One task and everything the user sees of it: whether it runs, its
// percentage, phase and status line, the latest line of tool output, the
// time remaining, the whole log, and how it ended. Published state changes
// on the main thread only; the operations documented as "any thread" post
// their work there, in the order of the calls.
class ProgressManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isActive READ isActive WRITE setIsActive NOTIFY isActiveChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(QString terminalOutput READ terminalOutput WRITE setTerminalOutputValue NOTIFY terminalOutputChanged)
    Q_PROPERTY(double percentage READ percentage WRITE setPercentage NOTIFY percentageChanged)
    Q_PROPERTY(QString phase READ phase WRITE setPhase NOTIFY phaseChanged)
    Q_PROPERTY(bool isIndeterminate READ isIndeterminate WRITE setIsIndeterminate NOTIFY isIndeterminateChanged)
    Q_PROPERTY(bool isCancelling READ isCancelling WRITE setIsCancelling NOTIFY isCancellingChanged)
    Q_PROPERTY(bool isUSBCreation READ isUSBCreation WRITE setIsUSBCreation NOTIFY isUSBCreationChanged)
    Q_PROPERTY(bool isCompleted READ isCompleted WRITE setIsCompleted NOTIFY isCompletedChanged)
    Q_PROPERTY(bool completionSuccess READ completionSuccess WRITE setCompletionSuccess NOTIFY completionSuccessChanged)
    Q_PROPERTY(QString operationType READ operationType WRITE setOperationType NOTIFY operationTypeChanged)
    Q_PROPERTY(QString estimatedTimeRemaining READ estimatedTimeRemaining WRITE setEstimatedTimeRemaining NOTIFY estimatedTimeRemainingChanged)
    Q_PROPERTY(QString fullTerminalOutput READ fullTerminalOutput WRITE setFullTerminalOutput NOTIFY fullTerminalOutputChanged)
    Q_PROPERTY(bool certificateIssue READ certificateIssue WRITE setCertificateIssue NOTIFY certificateIssueChanged)
    Q_PROPERTY(QString completionNote READ completionNote WRITE setCompletionNote NOTIFY completionNoteChanged)

public:
    using Clock = std::function<QDateTime()>;

    explicit ProgressManager(QObject *parent = nullptr);
    ~ProgressManager() override;

    // --- identity, filled by the flow that creates the task -------------
    QUuid id() const { return m_id; }
    QString taskName() const { return m_taskName; }
    void setTaskName(const QString &name) { m_taskName = name; }
    QString installerName() const { return m_installerName; }
    void setInstallerName(const QString &name) { m_installerName = name; }
    QString targetName() const { return m_targetName; }
    void setTargetName(const QString &name) { m_targetName = name; }
    // The installer the task works with, if any. Held by pointer: the task
    // sits below the installer's layer and never looks inside it.
    std::shared_ptr<const InstallerApp> installer() const { return m_installer; }
    void setInstaller(std::shared_ptr<const InstallerApp> installer) { m_installer = std::move(installer); }
    std::optional<QString> targetDeviceIdentifier() const { return m_targetDeviceIdentifier; }
    void setTargetDeviceIdentifier(const std::optional<QString> &identifier) { m_targetDeviceIdentifier = identifier; }
    // The drive the task writes, checks or ejects, named as it was when the
    // task was made (the write renames its volumes, not the drive); without
    // them, the whole disk of the target device identifier; empty when the
    // task names no device.
    DriveNames targetDrive() const;
    void setTargetDrive(const DriveNames &drive) { m_targetDrive = drive; }
    bool suppressNotification() const { return m_suppressNotification; }
    void setSuppressNotification(bool on) { m_suppressNotification = on; }
    std::optional<HistoryEntry::Kind> historyKind() const { return m_historyKind; }
    void setHistoryKind(const std::optional<HistoryEntry::Kind> &kind) { m_historyKind = kind; }
    std::optional<QUrl> outputFileURL() const { return m_outputFileURL; }
    void setOutputFileURL(const std::optional<QUrl> &url) { m_outputFileURL = url; }
    std::optional<QDateTime> startTime() const { return m_startTime; }

    // --- published state (main thread) ----------------------------------
    bool isActive() const { return m_isActive; }
    void setIsActive(bool value);
    QString message() const { return m_message; }
    void setMessage(const QString &value);
    QString terminalOutput() const { return m_terminalOutput; }
    void setTerminalOutputValue(const QString &value);
    double percentage() const { return m_percentage; }
    void setPercentage(double value);
    QString phase() const { return m_phase; }
    void setPhase(const QString &value);
    bool isIndeterminate() const { return m_isIndeterminate; }
    void setIsIndeterminate(bool value);
    // Also read on other threads (the runner, update()).
    bool isCancelling() const { return m_isCancelling.load(); }
    void setIsCancelling(bool value);
    bool isUSBCreation() const { return m_isUSBCreation; }
    void setIsUSBCreation(bool value);
    bool isCompleted() const { return m_isCompleted; }
    void setIsCompleted(bool value);
    bool completionSuccess() const { return m_completionSuccess; }
    void setCompletionSuccess(bool value);
    QString operationType() const { return m_operationType; }
    void setOperationType(const QString &value);
    QString estimatedTimeRemaining() const { return m_estimatedTimeRemaining; }
    void setEstimatedTimeRemaining(const QString &value);
    QString fullTerminalOutput() const { return m_fullTerminalOutput; }
    void setFullTerminalOutput(const QString &value);
    bool certificateIssue() const { return m_certificateIssue; }
    void setCertificateIssue(bool value);
    // What the user must still do after the task ended (a drive left
    // attached); shown beside the result, whatever the result says.
    QString completionNote() const { return m_completionNote; }
    void setCompletionNote(const QString &value);

    // --- plain progress fields (main thread) -----------------------------
    double lastPercentage() const { return m_lastPercentage; }
    bool wasCancelled() const { return m_wasCancelled.load(); }
    QString rawUSBOutput() const { return m_rawUSBOutput; }
    bool isParsingInstallMedia() const { return m_isParsingInstallMedia; }
    double mediaBandLower() const { return m_mediaBandLower; }
    double mediaBandUpper() const { return m_mediaBandUpper; }
    double lastMediaPercent() const { return m_lastMediaPercent; }
    const QRegularExpression &bareUSBPercentRegex() const { return m_bareUSBPercentRegex; }

    // --- the running process and the password (any thread) --------------
    // Each takes processLock for the single read or write.
    std::shared_ptr<ChildProcess> currentProcess() const;
    void setCurrentProcess(std::shared_ptr<ChildProcess> process);
    std::optional<QString> privilegedPassword() const;
    void setPrivilegedPassword(const std::optional<QString> &password);

    // The clock for start times, log stamps and the time estimate (tests
    // inject their own). The default is the current time.
    void setClock(Clock clock);
    QDateTime now() const;

    // --- life cycle --------------------------------------------------------
    // The percentage read after a marker (the install-media estimator).
    virtual std::optional<double> barePercent(int position, const QList<std::optional<int>> &markers,
                                              const QString &text) const;
    // Any thread: starts (or restarts) the task.
    virtual void start(const QString &message, bool isIndeterminate, bool isUSBCreation = false);
    // Any thread. A negative percentage changes only the texts; ignored
    // entirely while the task is being cancelled.
    virtual void update(double percentage, const std::optional<QString> &message = std::nullopt,
                        const std::optional<QString> &phase = std::nullopt);
    // Main thread: the history entry of a finished task.
    virtual void recordHistory(bool success, const QString &message);
    // Main thread: the time-remaining text from the start time and percentage.
    virtual void updateTimeEstimate();
    // Any thread: the latest tool line (not while cancelling).
    virtual void setTerminalOutput(const QString &text);
    // Any thread: "[HH:mm:ss] <line>\n" into the full log.
    virtual void log(const QString &line);
    // Any thread: text appended to the full log unchanged.
    virtual void appendFullOutput(const QString &text);
    // Any thread: a new band for install-media progress, on fresh output.
    virtual void beginInstallMediaBand(double lower, double upper);
    // Any thread: install-media parsing stops unless the task writes media.
    virtual void endInstallMediaBand();
    // Main thread: a chunk of hdiutil -puppetstrings output. Only whole
    // lines count: an unfinished last line waits for the rest of it in the
    // next chunk with the same label and band.
    virtual void handlePuppetStringsOutput(const QString &output, const QString &label, double lower, double upper);
    // Any thread: the password is forgotten at once, the rest on the main thread.
    virtual void complete(bool success, const QString &message);
    // Main thread: stops the running process tree.
    virtual void cancel(bool resetAfterDelay);
    // Main thread: back to idle.
    virtual void reset();
    // Main thread: a chunk of createinstallmedia or asr output.
    virtual void appendInstallMediaOutput(const QString &output);
    // Main thread: the estimator over the band's whole output.
    virtual void parseInstallMediaOutput();

    // The same reading as barePercent() with "(\d{1,3})": asr's dotted
    // percentages carry no percent sign.
    static std::optional<double> asrPercent(int position, const QList<std::optional<int>> &markers,
                                            const QString &text);
    // The trimmed line of text around position, or the default.
    static QString markerLine(int position, const QString &text, const QString &defaultText);
    // The last meaningful line (no sudo prompts or complaints) and the
    // position at which it starts.
    struct OutputLine {
        QString text;
        int position = 0;
    };
    static std::optional<OutputLine> lastOutputLine(const QString &text);

    // --- the cancel path (background threads) ----------------------------
    // Kills the task's processes: its descendants, deepest first, then the
    // task's own process group; with a password through sudo as well.
    static void killProcessTree(const std::shared_ptr<ChildProcess> &process,
                                const std::optional<QString> &password);
    // The ids of all descendants of pid, each child's own descendants
    // before the child itself, children in pgrep's order.
    static QList<qint32> descendantProcessIDs(qint32 pid);

Q_SIGNALS:
    void isActiveChanged();
    void messageChanged();
    void terminalOutputChanged();
    void percentageChanged();
    void phaseChanged();
    void isIndeterminateChanged();
    void isCancellingChanged();
    void isUSBCreationChanged();
    void isCompletedChanged();
    void completionSuccessChanged();
    void operationTypeChanged();
    void estimatedTimeRemainingChanged();
    void fullTerminalOutputChanged();
    void certificateIssueChanged();
    void completionNoteChanged();

private:
    // Runs fn on the main thread later, unless this task is gone by then.
    void onMain(std::function<void()> fn);

    const QUuid m_id = QUuid::createUuid();
    QString m_taskName;
    QString m_installerName;
    QString m_targetName;
    std::shared_ptr<const InstallerApp> m_installer;

    bool m_isActive = false;
    QString m_message;
    QString m_terminalOutput;
    double m_percentage = 0;
    QString m_phase;
    bool m_isIndeterminate = false;
    std::atomic<bool> m_isCancelling{false};
    bool m_isUSBCreation = false;
    bool m_isCompleted = false;
    bool m_completionSuccess = false;
    QString m_operationType;
    QString m_estimatedTimeRemaining;
    std::optional<QDateTime> m_startTime;
    QString m_fullTerminalOutput;
    std::optional<QString> m_targetDeviceIdentifier;
    DriveNames m_targetDrive;
    bool m_suppressNotification = false;
    std::optional<HistoryEntry::Kind> m_historyKind;
    std::optional<QUrl> m_outputFileURL;
    bool m_certificateIssue = false;
    QString m_completionNote;

    mutable QMutex m_processLock; // processLock: guards the two fields below
    std::shared_ptr<ChildProcess> m_currentProcess;
    std::optional<QString> m_privilegedPassword;

    double m_lastPercentage = 0;
    std::atomic<bool> m_wasCancelled{false}; // also read by the converting thread
    std::atomic<quint64> m_starts{0};         // start() may be called off the main thread
    QString m_rawUSBOutput;
    bool m_isParsingInstallMedia = false;
    double m_mediaBandLower = 0;
    double m_mediaBandUpper = 100;
    double m_lastMediaPercent = 0;
    // hdiutil's unfinished last line, kept for the next chunk of the same
    // stream (same label and band).
    struct PuppetStringsTail {
        QString text;
        QString label;
        double lower = 0;
        double upper = 0;
    };
    std::optional<PuppetStringsTail> m_puppetStringsTail;
    const QRegularExpression m_bareUSBPercentRegex{QStringLiteral("(\\d{1,3})\\s*%")};

    Clock m_clock;
};
