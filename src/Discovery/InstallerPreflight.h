#pragma once

#include "Discovery/InstallerApp.h"
#include "Services/CertificateProblem.h"

#include <QDateTime>
#include <QString>

#include <optional>

class ProgressManager;

// Checks of an installer application before it is used: still there,
// complete, carrying the tools and payload the writing needs, and (on
// request) with an intact signature. No state; any thread may call these.
namespace InstallerPreflight {

// The result of the full check.
struct Report {
    // Complete, and the signature is intact.
    bool passed = false;
    // One sentence for the user.
    QString summary;
    // The signature failed only because the signing certificate expired.
    bool certificateExpired = false;

    bool operator==(const Report &other) const = default;
};

// The structural check: none when the installer is sound, else the message
// to show. Touches a handful of paths and the recorded size only, so the
// flows run it on the main thread before every operation.
std::optional<QString> findProblem(const InstallerApp &installer);

// The structural check, then "codesign --verify --strict --verbose=2" on the
// bundle. Blocks until codesign exits (minutes on a full installer): run it
// on a background queue. With a task, codesign is its running process, so
// that cancelling the task stops it.
Report verify(const InstallerApp &installer, ProgressManager *task = nullptr);

// True when a tool's output tells of an expired or unverifiable Apple
// certificate rather than a damaged installer.
inline bool isCertificateProblem(const QString &output) { return CertificateProblem::isNamedIn(output); }

// A date to set the clock to so that an installer whose certificate has
// expired runs: a day after its Info.plist was last changed when that is
// more than 30 days ago, else 1 January 2019, 12:00 local time.
QDateTime suggestedClockDate(const std::optional<InstallerApp> &installer = std::nullopt);

// "sudo date MMddHHmmyy" for `date` in local time. Only shown and copied
// for the user; never run.
QString clockCommand(const QDateTime &date);

} // namespace InstallerPreflight
