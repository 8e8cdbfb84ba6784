#include "Platform/LockHolder.h"

#include "Platform/ProcessLock.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

namespace LockHolder {

namespace {

#if defined(__APPLE__)

bool runsProgram(pid_t pid, const QString &program)
{
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, int(pid)};
    struct kinfo_proc info;
    size_t size = sizeof info;
    std::memset(&info, 0, sizeof info);
    if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0)
        return false;
    if (info.kp_proc.p_stat == SZOMB)
        return false;
    // The lock records the name proc_name() gives, cut as it cuts it.
    char name[1024] = {};
    if (::proc_name(int(pid), name, sizeof name) <= 0)
        return true;
    return QFile::decodeName(name) == program;
}

#else

// "pid (name) state ...": the name may hold blanks and parentheses, and is
// the program's file name cut to 15 bytes.
bool readStat(pid_t pid, QByteArray *name, char *state)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    const char *open = std::strchr(buffer, '(');
    const char *close = std::strrchr(buffer, ')');
    if (!open || !close || close < open || std::sscanf(close + 1, " %c", state) != 1)
        return false;
    *name = QByteArray(open + 1, int(close - open - 1));
    return true;
}

// The file name of the program the process runs, as QLockFile records and
// compares it; empty when the system does not say (another user's process).
QByteArray executableName(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path, target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target)
        return {};
    QByteArray link(target, int(n));
    // A program replaced on disk since it started still runs under its name.
    static const QByteArray deleted = QByteArrayLiteral(" (deleted)");
    if (link.endsWith(deleted))
        link.chop(deleted.size());
    return link.mid(link.lastIndexOf('/') + 1);
}

bool runsProgram(pid_t pid, const QString &program)
{
    QByteArray shortName;
    char state = 0;
    if (!readStat(pid, &shortName, &state))
        return ::access("/proc/self/stat", R_OK) != 0; // no process file system to ask
    // A zombie, or one being removed: it has ended.
    if (state == 'Z' || state == 'X')
        return false;
    const QByteArray recorded = QFile::encodeName(QFileInfo(program).fileName());
    const QByteArray executable = executableName(pid);
    if (!executable.isEmpty())
        return executable == recorded;
    return !recorded.isEmpty() && shortName == recorded.left(15);
}

#endif

} // namespace

bool isRunningProgram(qint64 pid, const QString &program)
{
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    // Another user's process may not be signalled, but it runs.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    return runsProgram(pid_t(pid), program);
}

bool isLockedByAnOpenFile(const QString &path)
{
    // Read-only, as the file may be no one's to write; not waiting for a
    // writer, should a pipe be in its place.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock: two launches that ask at once do not see each other.
    const bool locked = !ProcessLock::lockOpenFile(fd, LOCK_SH | LOCK_NB) && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

} // namespace LockHolder
