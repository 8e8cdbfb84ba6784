#pragma once

#include <QString>

// The desktop's launcher-entry progress (the Dock tile's stand-in): the
// "com.canonical.Unity.LauncherEntry" Update signal on the session bus,
// understood by docks and task bars on Linux desktops.
namespace LauncherEntry {

struct State {
    // 0 to 1.
    double progress = 0.0;
    bool progressVisible = false;
    qint64 count = 0;
    bool countVisible = false;
};

// The desktop entry the signal names ("application://fernolith.desktop").
QString applicationUri();
// Emits the Update signal; false when no session bus is reachable.
bool update(const State &state);

} // namespace LauncherEntry
