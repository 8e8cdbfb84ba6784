#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class ProgressManager;

// Checks of a written installer volume: a quick look at its structure, and
// a full read-back of the installer's payload image through hdiutil's own
// checksum verification. Holds no state. Paths are macOS paths; files are
// looked at through SystemPaths.
namespace MediaVerifier {

// The outcome of one check.
struct Result {
    bool passed = false;
    QString summary; // one sentence for the user
    bool operator==(const Result &) const = default;
};

// The structural check: installer application, its payload and the boot
// loader. Only reads the file system; any thread.
Result checkDrive(const QString &mountPoint);

// The payload image to read back: "SharedSupport.dmg", else "InstallESD.dmg"
// inside the first installer application that has one. Any thread.
std::optional<QString> payloadImage(const QString &mountPoint);

// Runs "hdiutil verify -puppetstrings <image>" with `task` as its progress
// manager (cancelling the task stops hdiutil) and hands every piece of its
// output to `progress` on the main thread. Blocks until hdiutil has ended:
// background threads only.
Result readBack(const QString &mountPoint, ProgressManager *task, std::function<void(const QString &)> progress);

// "hdiutil detach <mount point> -force", waited for; the outcome is not
// examined. Background threads only.
void detach(const QString &mountPoint);

// The bytes of a SHA-256 digest as 64 lowercase hexadecimal digits.
QString sha256Hex(const QByteArray &digest);

} // namespace MediaVerifier
