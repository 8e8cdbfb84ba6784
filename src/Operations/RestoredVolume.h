#pragma once

#include <QString>

#include <optional>

// Where "asr restore --erase" put the volume it wrote. The restore gives
// the target a new file system and the image's volume name, and an APFS
// target's container is replaced by a volume on the container's physical
// store: neither the target's old identifier nor its old name need still
// answer afterwards. Background threads only (runs diskutil and hdiutil).
namespace RestoredVolume {

// The device of asr's "Restored target device is /dev/disk3s2." line, as
// an identifier ("disk3s2"); none when asr printed no such line.
std::optional<QString> deviceFromAsrOutput(const QString &output);

// The mounted volume called `volumeName` on the physical whole disk
// `wholeDisk` ("disk3"): its identifier, or none.
std::optional<QString> volumeNamedOnDisk(const QString &volumeName, const QString &wholeDisk);

// The written volume's identifier: the device asr named, else the volume
// of the image's name (`image`, a macOS path) on `wholeDisk`, the target's
// physical disk as read before the restore; none when neither is found.
std::optional<QString> identify(const QString &asrOutput, const QString &image,
                                const std::optional<QString> &wholeDisk);

} // namespace RestoredVolume
