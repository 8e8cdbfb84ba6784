#pragma once

#include <QString>

// Checks of an installer application before it is used.
namespace InstallerPreflight {

// True when a tool's output tells of an expired or unverifiable Apple
// certificate rather than a damaged installer.
bool isCertificateProblem(const QString &output);

} // namespace InstallerPreflight
