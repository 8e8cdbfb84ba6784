#pragma once

#include <QString>

// What the system says of a lock file's holder where QLockFile does not
// tell: whether the process a lock names is still the program that made
// it, and whether a process holds the file open under the system's own
// lock (as its maker does from making it, before its holder is written
// into it, until it ends).
namespace LockHolder {

// Whether the process with this id on this machine, whoever's it is, runs
// the program that a lock file records by name (its executable's file
// name) and has not ended. An id that has passed to another program since,
// or a process that has ended and waits only for its parent to collect its
// exit status, holds nothing. Where the system does not tell which program
// a process runs, a process with that id counts.
bool isRunningProgram(qint64 pid, const QString &program);

// Whether an open file, in this process or another, holds the system's lock
// on the file at path. False when the file cannot be opened to ask.
bool isLockedByAnOpenFile(const QString &path);

} // namespace LockHolder
