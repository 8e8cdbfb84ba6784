#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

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

// "hdiutil detach <mount point> -force", waited for; true when hdiutil
// detached it. Background threads only.
bool detach(const QString &mountPoint);

// The bytes of a SHA-256 digest as 64 lowercase hexadecimal digits.
QString sha256Hex(const QByteArray &digest);

// Detaches, by device and with -force, every attachment of the image files
// at these macOS paths that "hdiutil info" lists: for an attach that
// succeeded but whose own output could not say what it attached. Returns
// how many were detached. Background threads only.
int detachImageFiles(const QStringList &images);

// Checks of a made disk image. The URLs hold macOS paths. None throws;
// each blocks (background threads only).

// Attaches the image read-only at a random mount point in the temporary
// folder, runs checkDrive on its first mounted volume, detaches it and
// gives checkDrive's result. A detach that hdiutil refuses is followed by
// a forced one of the image's device, so that nothing stays attached.
Result quickCheckImage(const QUrl &image);

// The name of the image's first mounted volume, looked up as the quick
// check looks inside it (attached read-only, then detached); none when
// the image cannot be opened.
std::optional<QString> imageVolumeName(const QUrl &image);

// Hashes the image with SHA-256 in 16 MiB chunks and writes
// "<image name>.sha256" beside it: the digest, two blanks, the image's
// name and a line feed, replacing any earlier file. The task's progress
// moves from `from` to `to`, at most once per whole percent, with the
// terminal line "Checksum: <n>%"; `task` may be null.
Result checksumImage(const QUrl &image, ProgressManager *task, double from, double to);
// The same within the band 96 to 99.
Result checksumDisk(const QUrl &image, ProgressManager *task);

} // namespace MediaVerifier
