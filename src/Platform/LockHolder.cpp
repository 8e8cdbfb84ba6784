#include "Platform/LockHolder.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace LockHolder {

bool isRunningProcess(qint64 pid)
{
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0 || pid > INT_MAX)
        return false;
    // Another user's process may not be signalled, but it runs.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

bool isLockedByAnOpenFile(const QString &path)
{
    // Read-only, as the file may be no one's to write; not waiting for a
    // writer, should a pipe be in its place.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock: two launches that ask at once do not see each other.
    int result;
    while ((result = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const bool locked = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

} // namespace LockHolder
