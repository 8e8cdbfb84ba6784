#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

class ProgressManager;
class QSemaphore;

// One external process, started with posix_spawn. The child leads a process
// group of its own (or a session, for a pseudo-terminal), so that a cancel
// can signal the task's processes as a group without touching anyone
// else's. The process id is held (the child is not reaped) until
// waitUntilExit() has seen it end, and every signal is sent under the same
// guard, so a signal never reaches a recycled id.
class ChildProcess
{
public:
    ChildProcess(QString executable, QStringList arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    const QString &executable() const { return m_executable; }
    const QStringList &arguments() const { return m_arguments; }

    // Defaults to SystemPaths::processEnvironment().
    void setEnvironment(const QProcessEnvironment &environment);
    // Descriptors handed to the child as its standard streams; -1 (the
    // default) keeps this process's own. The caller keeps and closes them.
    void setStandardInput(int fd) { m_stdin = fd; }
    void setStandardOutput(int fd) { m_stdout = fd; }
    void setStandardError(int fd) { m_stderr = fd; }
    // The child starts a new session instead of only a new process group.
    void setStartsNewSession(bool on) { m_newSession = on; }

    // Starts the process; false with the system's description on failure.
    bool launch(QString *errorDescription = nullptr);

    // 0 before a successful launch.
    qint32 processIdentifier() const;
    bool wasLaunched() const;
    // Launched and not yet exited.
    bool isRunning() const;
    // Blocks until the process has exited, reaps it and returns
    // terminationStatus(). Returns at once when it has been reaped already.
    int waitUntilExit();
    // The exit code, or the number of the signal that ended the process.
    int terminationStatus() const;

    // The ordinary terminate request (SIGTERM) to the process itself.
    void terminate();
    // Sends a signal to the process itself / to its whole process group,
    // only while the process has not been reaped. True when it was sent.
    bool sendSignal(int signal);
    bool signalProcessGroup(int signal);
    // Runs fn while the process cannot be reaped, so that its id (and its
    // group's id) stays ours meanwhile. fn is told whether the process is
    // still unreaped; when false, the ids may belong to someone else.
    void whileIdentifierHeld(const std::function<void(bool held)> &fn);

    // A pipe whose ends no other child inherits (close-on-exec).
    static bool makePipe(int fds[2]);
    // Writes all of data to fd; false when the reader has gone (without a
    // SIGPIPE reaching the application).
    static bool writeAll(int fd, const QByteArray &data);

private:
    QString m_executable;
    QStringList m_arguments;
    QProcessEnvironment m_environment;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    bool m_newSession = false;

    mutable std::mutex m_mutex; // guards the fields below; held while signalling
    qint32 m_pid = 0;
    bool m_reaped = false;
    int m_status = 0;
};

// Runs the external commands of every operation: a whole command line in
// one of three modes, output handed on as it arrives (on the main thread),
// the process registered with the task so that a cancel can stop it.
class UnifiedCommandExecutor
{
public:
    // The mode of a run.
    struct CommandType {
        enum class Kind { sudo, shell, appleScript };
        Kind kind = Kind::shell;
        QString password; // sudo only

        // "sudo -S -k <command> 2>&1"; the password is written to sudo's
        // standard input once and never appears in a command line.
        static CommandType sudo(const QString &password);
        // "/bin/bash -c <command>", without privileges (the default).
        static CommandType shell();
        // "/usr/bin/osascript -e <command>".
        static CommandType appleScript();
    };

    struct Result {
        qint32 status = 0;
        QString output;
    };

    // Shared between a waiting caller and the completion it handed on.
    struct ResultBox {
        qint32 status = 0;
        QString output;
    };

    using OutputHandler = std::function<void(const QString &)>;
    using Completion = std::function<void(qint32 status, const QString &output)>;

    UnifiedCommandExecutor() = delete;

    // Runs the command and blocks until it has ended. Background threads
    // only. onOutput gets each decoded piece on the main thread while the
    // process runs; what arrives after its end is only in the result.
    static Result run(const QString &command, const CommandType &type = CommandType::shell(),
                      ProgressManager *progressManager = nullptr, const OutputHandler &onOutput = {});

    // The entry point of all callers: returns at once; the run happens on
    // the global queue and completion is called on the main thread.
    static void execute(const QString &command, const CommandType &type = CommandType::shell(),
                        ProgressManager *progressManager = nullptr, OutputHandler onOutput = {},
                        Completion completion = {});

    // The completion of synchronous callers: stores the result in the box,
    // then releases the semaphore.
    static Completion storeResultAndSignal(std::shared_ptr<ResultBox> box,
                                           std::shared_ptr<QSemaphore> semaphore);

    // The synchronous form: execute() with storeResultAndSignal, then a
    // wait without time limit. Never call it on the main thread: the
    // completion is delivered there.
    static Result executeAndWait(const QString &command, const CommandType &type = CommandType::shell(),
                                 ProgressManager *progressManager = nullptr, OutputHandler onOutput = {});
};
