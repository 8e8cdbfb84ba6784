#pragma once

#include <QString>

// What the system says of a lock file's holder where QLockFile does not
// tell: whether the process a lock names still runs, and whether a process
// holds the file open under the system's own lock (as its maker does from
// making it, before its holder is written into it, until it ends).
namespace LockHolder {

// Whether a process with this id runs on this machine, whoever's it is.
bool isRunningProcess(qint64 pid);

// Whether an open file, in this process or another, holds the system's lock
// on the file at path. False when the file cannot be opened to ask.
bool isLockedByAnOpenFile(const QString &path);

} // namespace LockHolder
