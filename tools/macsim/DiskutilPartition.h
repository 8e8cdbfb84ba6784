#pragma once

// diskutil's partitioning verbs: partitionDisk, splitPartition,
// addPartition, unmount and unmountDisk (DiskutilPartition.cpp).

#include <QString>
#include <QStringList>

#include <optional>

namespace macsim {

class World;

// The exit status when `verb` is one of these verbs; none otherwise.
std::optional<int> diskutilPartitionVerb(const World &world, const QString &verb, const QStringList &arguments);

} // namespace macsim
