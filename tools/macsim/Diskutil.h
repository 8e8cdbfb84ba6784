#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

namespace macsim {

class World;
struct State;

// The device identifier that a diskutil argument names: "disk4s2",
// "/dev/disk4s2", "/dev/rdisk4s2", or the mount point of a volume (as a macOS
// or a real path, links resolved). None when no such device exists.
// "disk4s2" -> "disk4"; an identifier without that form is returned as it is.
QString wholeDiskOf(const QString &id);
// The physical disk below a device: containers resolve to their store's disk.
QString physicalDiskOf(const State &state, const QString &id);
// The physical disk that holds the running system ("/").
QString systemDisk(const State &state);

std::optional<QString> resolveDevice(const World &world, const State &state, const QString &argument);

// What `diskutil info -plist` prints for a device identifier.
std::optional<QVariantMap> deviceInfo(const World &world, const State &state, const QString &id);

} // namespace macsim
