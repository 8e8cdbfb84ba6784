#pragma once

#include <QString>

// An exclusive lock on a file that the system holds for this process from
// taking it until release or the process's end, however it ends (a crash,
// a kill): it is never left behind by a process that has ended, so it is
// never stale, and nothing ever takes it over or removes it. No child
// process keeps it past its exec.
class ProcessLock
{
public:
    enum class Outcome {
        Taken,
        // Another process, or another ProcessLock of this one, has it.
        HeldElsewhere,
        // The file cannot be made or opened, or the system keeps no locks
        // on it.
        Unavailable,
    };

    ProcessLock() = default;
    ~ProcessLock();
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;

    // Makes the file (mode 600) where missing, following no link, and
    // takes its lock without waiting. The file stays when the lock goes:
    // removing it would let two processes each lock a file of that name.
    Outcome tryLock(const QString &path);
    void unlock();
    bool isLocked() const { return m_fd >= 0; }

    // flock() on an open file, again when a signal interrupts it; on
    // failure errno says why (EWOULDBLOCK: held elsewhere).
    static bool lockOpenFile(int fd, int operation);

private:
    int m_fd = -1;
};
