#pragma once

#include <QString>

#include <functional>

// The application's working files in the user's temporary folder (partial
// downloads, assembly folders, image copies) outlive a crash; the next
// launch removes them. Another running copy may share that folder, though
// (the same user on another state folder, or a temporary folder that is
// not the user's own), and its files look just the same. So every copy
// holds a shared claim on the folder for as long as it runs, released by
// the system however the process ends, and leftovers are removed only by a
// launch that finds no other claim, with every other copy held off
// meanwhile.
namespace TemporaryFolderClaim {

// Claims the temporary folder for this process. Before that, when no other
// running process holds a claim on it, calls removeLeftovers(folder) while
// others are held off, and answers true; otherwise leaves the folder alone
// and answers false. Call it at launch, before this process has working
// files there: a later call gives up this process's claim for a moment and
// claims anew.
bool claimRemovingLeftovers(const std::function<void(const QString &folder)> &removeLeftovers);

} // namespace TemporaryFolderClaim
