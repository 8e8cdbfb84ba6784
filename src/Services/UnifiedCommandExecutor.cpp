#include "Services/UnifiedCommandExecutor.h"

#include "Platform/Dispatch.h"
#include "Platform/SystemPaths.h"
#include "Services/OutputCollector.h"
#include "Services/ProgressManager.h"

#include <QFile>
#include <QPointer>
#include <QSemaphore>
#include <QStringDecoder>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// A pipe whose ends are not inherited by other children started meanwhile
// on other threads (a stray copy of a write end would keep a reader from
// ever seeing the end of the output).
bool ChildProcess::makePipe(int fds[2])
{
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0)
        return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

namespace {

void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

// A vanished reader must not kill the application with SIGPIPE, so the
// signal is blocked on this thread for the write and a pending one consumed.
bool ChildProcess::writeAll(int fd, const QByteArray &data)
{
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    bool ok = true;
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        written += n;
    }
    if (!ok && errno == EPIPE) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&oldSet, SIGPIPE)) {
#if defined(__APPLE__)
            int sig = 0;
            sigwait(&pipeSet, &sig);
#else
            const timespec zero{0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
#endif
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return ok;
}

namespace {

// One output pipe of a run: its reading end and its own stateful decoder,
// so that a character split across two reads is joined, not lost.
struct Stream {
    int fd = -1;
    bool open = false;
    QStringDecoder decoder{QStringDecoder::Utf8};

    // Reads what is available now. Returns the decoded text; sets open to
    // false at the end of the data.
    QString readOnce()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0)
                return decoder.decode(QByteArrayView(chunk, n));
            if (n < 0 && errno == EINTR)
                continue;
            open = false; // end of file, or an error that ends the stream
            return QString();
        }
    }
};

// The readability handler of both pipes: hands every piece read while the
// process runs to the collector, and on to onOutput on the main thread.
void handleReadableData(Stream &stream, OutputCollector &collector,
                        const UnifiedCommandExecutor::OutputHandler &onOutput)
{
    const QString text = stream.readOnce();
    if (text.isEmpty())
        return;
    if (collector.appendPiece(text) && onOutput)
        Dispatch::main([onOutput, text] { onOutput(text); });
}

// Reads both pipes as data arrives, in arrival order, until both end or
// the wake descriptor becomes readable.
void watchPipes(Stream *streams, int count, int wakeFd, OutputCollector &collector,
                const UnifiedCommandExecutor::OutputHandler &onOutput)
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Stream *> owners;
        for (int i = 0; i < count; ++i) {
            if (streams[i].open) {
                fds.push_back({streams[i].fd, POLLIN, 0});
                owners.push_back(&streams[i]);
            }
        }
        if (fds.empty())
            return;
        if (wakeFd >= 0)
            fds.push_back({wakeFd, POLLIN, 0});
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (wakeFd >= 0 && fds.back().revents != 0)
            return;
        for (size_t i = 0; i < owners.size(); ++i) {
            if (fds[i].revents != 0)
                handleReadableData(*owners[i], collector, onOutput);
        }
    }
}

// Reads a stream to its end (the rest after the process has exited).
// Both are read together so that neither pipe can fill up and stall a
// writer that still holds the other.
void readRest(Stream *streams, int count, QString *texts)
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<int> index;
        for (int i = 0; i < count; ++i) {
            if (streams[i].open) {
                fds.push_back({streams[i].fd, POLLIN, 0});
                index.push_back(i);
            }
        }
        if (fds.empty())
            return;
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0)
                texts[index[i]] += streams[index[i]].readOnce();
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(QString executable, QStringList arguments)
    : m_executable(std::move(executable))
    , m_arguments(std::move(arguments))
    , m_environment(SystemPaths::processEnvironment())
{
}

ChildProcess::~ChildProcess()
{
    std::lock_guard guard(m_mutex);
    if (m_pid > 0 && !m_reaped) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_reaped = true;
    }
}

void ChildProcess::setEnvironment(const QProcessEnvironment &environment)
{
    m_environment = environment;
}

bool ChildProcess::launch(QString *errorDescription)
{
    std::lock_guard guard(m_mutex);
    if (m_pid > 0) {
        if (errorDescription)
            *errorDescription = errorText(EBUSY);
        return false;
    }

    const QByteArray path = QFile::encodeName(m_executable);
    std::vector<QByteArray> argStore;
    argStore.push_back(path);
    for (const QString &a : m_arguments)
        argStore.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envStore;
    for (const QString &e : m_environment.toStringList())
        envStore.push_back(e.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
    if (m_newSession)
        flags |= POSIX_SPAWN_SETSID;
    else
        flags |= POSIX_SPAWN_SETPGROUP;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, flags);

    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {m_stdin, m_stdout, m_stderr};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] >= 0)
            posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
#if defined(__APPLE__)
        else
            posix_spawn_file_actions_addinherit_np(&actions, targets[i]);
#endif
    }
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
    // Nothing but the three streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
#endif

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        if (errorDescription)
            *errorDescription = errorText(error);
        return false;
    }
    m_pid = pid;
    return true;
}

qint32 ChildProcess::processIdentifier() const
{
    std::lock_guard guard(m_mutex);
    return m_pid;
}

bool ChildProcess::wasLaunched() const
{
    return processIdentifier() > 0;
}

bool ChildProcess::isRunning() const
{
    std::lock_guard guard(m_mutex);
    if (m_pid <= 0 || m_reaped)
        return false;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == 0;
}

int ChildProcess::waitUntilExit()
{
    pid_t pid = 0;
    {
        std::lock_guard guard(m_mutex);
        if (m_pid <= 0 || m_reaped)
            return m_status;
        pid = m_pid;
    }
    // Wait without reaping: the id stays ours until the guarded reap below,
    // so a signal sent under the guard never reaches a recycled id.
    siginfo_t info;
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard guard(m_mutex);
    if (!m_reaped) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
        else
            m_status = -1; // reaped behind our back
        m_reaped = true;
    }
    return m_status;
}

int ChildProcess::terminationStatus() const
{
    std::lock_guard guard(m_mutex);
    return m_status;
}

void ChildProcess::terminate()
{
    sendSignal(SIGTERM);
}

bool ChildProcess::sendSignal(int signal)
{
    std::lock_guard guard(m_mutex);
    if (m_pid <= 0 || m_reaped)
        return false;
    return ::kill(m_pid, signal) == 0;
}

bool ChildProcess::signalProcessGroup(int signal)
{
    std::lock_guard guard(m_mutex);
    if (m_pid <= 0 || m_reaped)
        return false;
    return ::kill(-m_pid, signal) == 0;
}

void ChildProcess::whileIdentifierHeld(const std::function<void(bool)> &fn)
{
    std::lock_guard guard(m_mutex);
    fn(m_pid > 0 && !m_reaped);
}

// ---------------------------------------------------------------------------
// UnifiedCommandExecutor

UnifiedCommandExecutor::CommandType UnifiedCommandExecutor::CommandType::sudo(const QString &password)
{
    CommandType t;
    t.kind = Kind::sudo;
    t.password = password;
    return t;
}

UnifiedCommandExecutor::CommandType UnifiedCommandExecutor::CommandType::shell()
{
    return CommandType();
}

UnifiedCommandExecutor::CommandType UnifiedCommandExecutor::CommandType::appleScript()
{
    CommandType t;
    t.kind = Kind::appleScript;
    return t;
}

UnifiedCommandExecutor::Result UnifiedCommandExecutor::run(const QString &command, const CommandType &type,
                                                           ProgressManager *progressManager,
                                                           const OutputHandler &onOutput)
{
    QString executable;
    QStringList arguments;
    const bool privileged = type.kind == CommandType::Kind::sudo;
    switch (type.kind) {
    case CommandType::Kind::shell:
        executable = SystemPaths::toolPath(QStringLiteral("/bin/bash"));
        // On a simulated Mac the prelude points macOS tool paths at its stand-ins.
        arguments = {QStringLiteral("-c"), SystemPaths::shellPrelude() + command};
        break;
    case CommandType::Kind::appleScript:
        executable = SystemPaths::toolPath(QStringLiteral("/usr/bin/osascript"));
        arguments = {QStringLiteral("-e"), command};
        break;
    case CommandType::Kind::sudo:
        // -k: sudo always asks, so the password line is always read by sudo
        // itself and never becomes the command's input.
        executable = SystemPaths::toolPath(QStringLiteral("/bin/bash"));
        arguments = {QStringLiteral("-c"), QStringLiteral("sudo -S -k ") + command + QStringLiteral(" 2>&1")};
        break;
    }

    const QString failurePrefix = QStringLiteral("Failed to execute command: ");
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, wakePipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int *p : {outPipe, errPipe, inPipe, wakePipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    if (!ChildProcess::makePipe(outPipe) || !ChildProcess::makePipe(errPipe) || (privileged && !ChildProcess::makePipe(inPipe)) || !ChildProcess::makePipe(wakePipe)) {
        const int error = errno;
        closeAll();
        return {1, failurePrefix + errorText(error)};
    }

    auto process = std::make_shared<ChildProcess>(executable, arguments);
    process->setStandardOutput(outPipe[1]);
    process->setStandardError(errPipe[1]);
    if (privileged)
        process->setStandardInput(inPipe[0]);

    OutputCollector collector;
    Stream streams[2];
    streams[0].fd = outPipe[0];
    streams[1].fd = errPipe[0];

    QString launchError;
    if (!process->launch(&launchError)) {
        collector.finish();
        closeAll();
        return {1, failurePrefix + launchError};
    }
    // Only the child keeps the writing ends: the end of its output is then
    // seen as the end of the data.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(inPipe[0]);
    streams[0].open = streams[1].open = true;

    std::thread watcher([&] { watchPipes(streams, 2, wakePipe[0], collector, onOutput); });

    if (privileged) {
        QByteArray line = type.password.toUtf8();
        line.append('\n');
        ChildProcess::writeAll(inPipe[1], line);
        line.fill('\0');
        closeFd(inPipe[1]); // closed even when nothing could be written
    }

    if (progressManager) {
        progressManager->setCurrentProcess(process);
        // A cancel that came before the process existed found nothing to
        // kill; it takes effect here, on the whole group, so that no part
        // of a compound command carries on.
        if (progressManager->isCancelling())
            process->signalProcessGroup(SIGTERM);
    }

    const int status = process->waitUntilExit();

    collector.finish();
    const char wake = 1;
    while (::write(wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    watcher.join();

    // What is left in the pipes goes into the result only.
    QString rest[2];
    readRest(streams, 2, rest);
    for (const QString &text : rest) {
        if (!text.isEmpty())
            collector.append(text);
    }
    closeAll();
    return {qint32(status), collector.buffer()};
}

void UnifiedCommandExecutor::execute(const QString &command, const CommandType &type,
                                     ProgressManager *progressManager, OutputHandler onOutput,
                                     Completion completion)
{
    QPointer<ProgressManager> manager(progressManager);
    const bool hadManager = progressManager != nullptr;
    Dispatch::global(
        [command, type, manager, hadManager, onOutput = std::move(onOutput),
         completion = std::move(completion)] {
            ProgressManager *pm = hadManager ? manager.data() : nullptr;
            const Result result = run(command, type, pm, onOutput);
            Dispatch::main([completion, result] {
                if (completion)
                    completion(result.status, result.output);
            });
        },
        Dispatch::QoS::Default);
}

UnifiedCommandExecutor::Completion UnifiedCommandExecutor::storeResultAndSignal(std::shared_ptr<ResultBox> box,
                                                                               std::shared_ptr<QSemaphore> semaphore)
{
    return [box = std::move(box), semaphore = std::move(semaphore)](qint32 status, const QString &output) {
        box->status = status;
        box->output = output;
        semaphore->release();
    };
}

UnifiedCommandExecutor::Result UnifiedCommandExecutor::executeAndWait(const QString &command,
                                                                      const CommandType &type,
                                                                      ProgressManager *progressManager,
                                                                      OutputHandler onOutput)
{
    Q_ASSERT_X(!Dispatch::isMainThread(), "UnifiedCommandExecutor::executeAndWait",
               "the completion is delivered on the main thread; waiting there never ends");
    auto semaphore = std::make_shared<QSemaphore>(0);
    auto box = std::make_shared<ResultBox>();
    execute(command, type, progressManager, std::move(onOutput), storeResultAndSignal(box, semaphore));
    semaphore->acquire();
    return {box->status, box->output};
}
