// Loaded into the application by tests (LD_PRELOAD), with
// FERNOLITH_TEST_SPAWN_GATE naming a file that exists. Makes explicit the
// moment of a child process between its fork and its exec, when it still
// holds every open file of the application:
// - each posix_spawn() first forks a stand-in that keeps the application's
//   open files, as such a child does, until the gate file is gone (or the
//   application has ended), then creates "<gate>.started";
// - the application's claim file of the temporary folder is closed only
//   once such a child exists: the worst order a launch can meet.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace {

std::atomic<bool> childStarted{false};

void pause10ms()
{
    const timespec interval{0, 10 * 1000 * 1000};
    nanosleep(&interval, nullptr);
}

bool isClaimFile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    static const char suffix[] = "/FernolithWorkingFiles.lock";
    const size_t length = std::strlen(suffix);
    return size_t(n) >= length && std::strcmp(target + n - length, suffix) == 0;
}

} // namespace

extern "C" int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                           const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    using Spawn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                          char *const[], char *const[]);
    static const Spawn real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
    const char *gate = std::getenv("FERNOLITH_TEST_SPAWN_GATE");
    if (gate) {
        const pid_t parent = getpid();
        if (fork() == 0) {
            while (access(gate, F_OK) == 0 && getppid() == parent)
                pause10ms();
            _exit(0);
        }
        if (!childStarted.exchange(true)) {
            char started[4096];
            std::snprintf(started, sizeof started, "%s.started", gate);
            const int fd = open(started, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                close(fd);
        }
    }
    return real(pid, path, actions, attributes, argv, envp);
}

extern "C" int close(int fd)
{
    using Close = int (*)(int);
    static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    if (std::getenv("FERNOLITH_TEST_SPAWN_GATE") && isClaimFile(fd)) {
        // Bounded, so that a launch that never starts a child still ends.
        for (int i = 0; i < 6000 && !childStarted.load(); ++i)
            pause10ms();
    }
    return real(fd);
}
