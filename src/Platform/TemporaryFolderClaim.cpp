#include "Platform/TemporaryFolderClaim.h"

#include "Platform/SystemPaths.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace TemporaryFolderClaim {

namespace {

std::mutex claimMutex;
// The open claim: flock() belongs to this open file, so it lasts until the
// file is closed or the process ends.
int claimFd = -1;

bool lockFile(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace

bool claimRemovingLeftovers(const std::function<void(const QString &folder)> &removeLeftovers)
{
    const std::lock_guard<std::mutex> locker(claimMutex);
    const QString folder = SystemPaths::temporaryDirectory();
    if (claimFd >= 0) {
        ::close(claimFd);
        claimFd = -1;
    }
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/FernolithWorkingFiles.lock"));
    // Not handed to child processes: a tool the application started does not
    // keep the claim after the application has ended.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false; // not ours to claim (or no folder): nothing is removed
    claimFd = fd;
    if (lockFile(fd, LOCK_EX | LOCK_NB)) {
        if (removeLeftovers)
            removeLeftovers(folder);
        // Between the two locks this process has no working files yet, so
        // another launch that cleans meanwhile takes nothing of ours.
        lockFile(fd, LOCK_SH);
        return true;
    }
    // Another copy runs (or is removing its leftovers: wait for it).
    lockFile(fd, LOCK_SH);
    return false;
}

} // namespace TemporaryFolderClaim
