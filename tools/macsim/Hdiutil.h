#pragma once

#include <QString>
#include <QVariantList>
#include <optional>

namespace macsim {

class World;
struct State;
struct AttachedImage;

struct AttachOptions {
    bool readOnly = false;
    bool mount = true;
    QString mountRandom; // a folder to make a random mount point in
    QString mountPoint;  // an exact mount point
};

// Attaches an image file (macOS path): a new whole disk with one volume,
// mounted (its files extracted) at /Volumes/<volume name>, at a random
// folder "dmg.XXXXXX" below `mountRandom`, or at `mountPoint`. `error` gets
// hdiutil's reason ("No such file or directory", "image not recognized").
std::optional<AttachedImage> attachImage(const World &world, const QString &imageMacPath, const AttachOptions &options,
                                         QString *error = nullptr);

// Detaches the image attached as a device ("disk5", "/dev/disk5s1") or
// mounted at a path; a writable attachment writes its files back first.
bool detachImage(const World &world, const QString &target, QString *detachedDisk = nullptr, QString *error = nullptr);

// The "system-entities" of an attached image as hdiutil prints them.
QVariantList systemEntities(const State &state, const AttachedImage &image);

} // namespace macsim
