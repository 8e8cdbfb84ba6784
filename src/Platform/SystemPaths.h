#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <optional>

// The macOS paths the application uses. On a Mac they are the paths as
// given; with FERNOLITH_SYSTEM_ROOT set they are re-rooted under that
// folder (the simulated Mac) and child processes find its tools first.
// Command texts and log lines keep the macOS paths: only the places where a
// file is really touched go through map().
namespace SystemPaths {

constexpr const char *kRootVariable = "FERNOLITH_SYSTEM_ROOT";

std::optional<QString> root();
bool isSimulated();

// "/Applications/X.app" -> "<root>/Applications/X.app" when simulated.
QString map(const QString &macPath);
// The inverse: a real path inside the simulated Mac back to its macOS form.
QString unmap(const QString &path);
// Whether a real path lies on this Mac: inside the simulated Mac when one is
// set (a path outside it has no macOS form), anywhere on a real Mac.
bool isOnThisMac(const QString &path);
// The macOS form of `path` (a macOS path or its real form) as the file
// system sees it: symbolic links and "." and ".." resolved on the real path,
// so that links inside the simulated Mac lead where they lead on disk. A
// part that does not exist is kept as written, cleaned. A path whose links
// lead out of the simulated Mac keeps its real form.
QString resolved(const QString &path);

QString userName();
QString home();
QString applications();
QString volumes();
QString downloads();
QString desktop();
// The user's application-support folder ("~/Library/Application Support"
// on a Mac; the user's data folder on Linux).
QString applicationSupport();
// The user's own temporary folder, as macOS gives each user one
// ($TMPDIR): on a simulated Mac "/private/var/folders/<user>/T", made
// (mode 700) when first asked for, as a login makes it on a Mac.
QString temporaryDirectory();
// A folder that only this user can reach (owned by the user, no access for
// group or others), for the user's sockets: the host's runtime folder
// where it has one, else a folder of mode 700 made in the host's temporary
// folder. Empty when no such folder can be had.
QString privateRuntimeDirectory();

// The environment for child processes: the simulated Mac's usr/sbin and
// usr/bin first on PATH.
QProcessEnvironment processEnvironment();

// The program to start for a tool named by its macOS path, such as
// "/usr/sbin/diskutil". On a Mac, the path itself. On a simulated Mac, its
// stand-in inside the simulated Mac; a program the simulated Mac does not
// have (/bin/bash, /bin/kill, /usr/bin/pgrep) is this system's own, except
// the macOS tools (isMacOSTool), which are never taken from this system.
QString toolPath(const QString &macPath);

// The tools that only macOS has (diskutil, hdiutil, asr, sudo, ...): on a
// simulated Mac they always come from the simulated Mac.
bool isMacOSTool(const QString &name);

// Text to put before a shell command line on a simulated Mac: bash
// functions named after the absolute macOS paths of the simulated Mac's
// tools ("/usr/sbin/diskutil" ...), so that a command written for a Mac runs
// its stand-ins (also those in /usr/local/bin, /opt/homebrew/bin and
// /opt/local/bin). Empty on a real Mac.
QString shellPrelude();

} // namespace SystemPaths
