#include "Platform/TemporaryFolderClaim.h"

#include "Platform/ProcessLock.h"
#include "Platform/SystemPaths.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TemporaryFolderClaim {

namespace {

std::mutex claimMutex;
// The open claim: flock() belongs to this open file, so it lasts until the
// process ends. It is never closed and opened anew: a child process started
// meanwhile holds the open file until its exec, and a fresh open would find
// that as another copy's claim.
int claimFd = -1;
QString claimFolder;
// Live LaunchCleanUp objects, and whether the first found no other copy.
int launchDepth = 0;
bool launchExclusive = false;

// The claim on the temporary folder as it is named now (a test's simulated
// Mac may change it).
bool openClaim()
{
    const QString folder = SystemPaths::temporaryDirectory();
    if (claimFd >= 0 && folder == claimFolder)
        return true;
    if (claimFd >= 0)
        ::close(claimFd);
    claimFolder = folder;
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/FernolithWorkingFiles.lock"));
    claimFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return claimFd >= 0; // not ours to claim (or no folder): nothing is removed
}

// Whether no other copy holds a claim: then this one is exclusive. Otherwise
// the claim ends up shared, once another copy removing its leftovers is done.
bool claimExclusively()
{
    if (ProcessLock::lockOpenFile(claimFd, LOCK_EX | LOCK_NB))
        return true;
    ProcessLock::lockOpenFile(claimFd, LOCK_SH);
    return false;
}

void removeEntry(int parent, const char *name);

// Empties the open folder. A read-only folder of ours is made writable first:
// the folder itself, never what a link in it points to.
void removeContents(int folder)
{
    struct stat own {};
    if (::faccessat(folder, ".", W_OK | X_OK, 0) != 0 && ::fstat(folder, &own) == 0)
        ::fchmod(folder, own.st_mode | S_IRWXU);
    DIR *listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        return;
    while (const dirent *entry = ::readdir(listing)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        removeEntry(folder, name);
    }
    ::closedir(listing);
}

void removeEntry(int parent, const char *name)
{
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parent, name, 0); // a link goes as a link
        return;
    }
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    removeContents(folder);
    ::close(folder);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

bool claimRemovingLeftovers(const std::function<void(const QString &folder)> &removeLeftovers)
{
    const std::lock_guard<std::mutex> locker(claimMutex);
    if (!openClaim())
        return false;
    const bool exclusive = launchDepth > 0 ? launchExclusive : claimExclusively();
    if (exclusive && removeLeftovers)
        removeLeftovers(SystemPaths::temporaryDirectory());
    // This process has no working files there yet, so another launch that
    // cleans between the two locks takes nothing of ours.
    if (exclusive && launchDepth == 0)
        ProcessLock::lockOpenFile(claimFd, LOCK_SH);
    return exclusive;
}

LaunchCleanUp::LaunchCleanUp()
{
    const std::lock_guard<std::mutex> locker(claimMutex);
    if (launchDepth++ == 0)
        launchExclusive = openClaim() && claimExclusively();
}

LaunchCleanUp::~LaunchCleanUp()
{
    const std::lock_guard<std::mutex> locker(claimMutex);
    if (--launchDepth == 0 && launchExclusive) {
        ProcessLock::lockOpenFile(claimFd, LOCK_SH);
        launchExclusive = false;
    }
}

void removeLeftover(const QString &path)
{
    removeEntry(AT_FDCWD, QFile::encodeName(path).constData());
}

} // namespace TemporaryFolderClaim
