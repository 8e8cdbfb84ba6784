#pragma once

#include <QString>

// The four shapes macOS installer applications have had. Only the analysis
// uses it: it decides where the build number and macOS version are read.
enum class InstallerType {
    bigSurAndLater = 0,
    sierraToCatalina = 1,
    legacy = 2,
    preMavericks = 3,
};

// "Big Sur and later (11+)", ... as the analysis logs it.
QString label(InstallerType type);
