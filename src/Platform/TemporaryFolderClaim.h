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

// Claims the temporary folder for this process, once; the claim is kept
// until the process ends, and no child process keeps it past its exec.
// Before that, when no other running process holds a claim on it, calls
// removeLeftovers(folder) while others are held off, and answers true;
// otherwise leaves the folder alone and answers false. Inside a
// LaunchCleanUp the answer is the one its start found; outside one, a later
// call tries again on the same claim.
bool claimRemovingLeftovers(const std::function<void(const QString &folder)> &removeLeftovers);

// One launch's clean-up across several layers: while one lives, this
// process's claim stays as it was found at its start (exclusive when no other
// copy runs), so every claimRemovingLeftovers() call inside removes under
// that same claim, and no child process started meanwhile can make a later
// step believe another copy runs. Other copies may claim once it ends.
class LaunchCleanUp
{
public:
    LaunchCleanUp();
    ~LaunchCleanUp();
    LaunchCleanUp(const LaunchCleanUp &) = delete;
    LaunchCleanUp &operator=(const LaunchCleanUp &) = delete;
};

// Removes a leftover: a file, a folder with everything in it, or a link as a
// link. Never follows a link nor changes what one points to.
void removeLeftover(const QString &path);

} // namespace TemporaryFolderClaim
