/*
 * Clears up after writers that were cut short, in a bundle or beside a clone's target. A single
 * pass over the bundle's names decides whether the costlier clean-ups run at all. Staged changes
 * are finished, while snapshots and write temporaries are removed; settling does both, and each
 * half can be called alone. Nothing is remembered between calls: the names found on disk are the
 * only state.
 */
#include "kit/bundle/BundleLeftovers.h"

#include "kit/bundle/FileOperations.h"
#include "kit/bundle/SnapshotName.h"
#include "kit/bundle/StagedBundleChange.h"
#include "kit/bundle/WorkFolder.h"

#include <set>

namespace pelko::kit {

bool bundleMayHoldLeftovers(const std::filesystem::path& bundle) {
    std::error_code error;
    // The error_code forms keep a failed listing from throwing; the failure ends the loop and
    // stays in `error`.
    for (std::filesystem::directory_iterator it(bundle, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (isBundleChangeFolderName(name) || isWriteTemporaryName(name) ||
            name.starts_with(unfinishedSnapshotPrefix))
            return true;
    }
    // True after a failed listing, false after a complete one that met no such name.
    return bool(error);
}

namespace {

// The snapshots and temporaries cut short, once a look at the bundle found it may hold some.
void removeRoomTakingLeftovers(const VMFileLayout& layout) {
    WorkFolder::forEachLeftover(layout.bundleURL(), std::string(unfinishedSnapshotPrefix),
                                [](WorkFolder& folder) { folder.remove(); });
    removeAbandonedWriteTemporaries(layout.bundleURL());
}

}  // namespace

void settleBundleLeftovers(const VMFileLayout& layout) {
    if (!bundleMayHoldLeftovers(layout.bundleURL()))
        return;
    // Changes come first; if finishing one throws, the snapshots and temporaries stay for a later
    // call.
    finishInterruptedBundleChanges(layout);
    removeRoomTakingLeftovers(layout);
}

void finishBundleChanges(const VMFileLayout& layout) {
    if (bundleMayHoldLeftovers(layout.bundleURL()))
        finishInterruptedBundleChanges(layout);
}

void removeBundleLeftovers(const VMFileLayout& layout) {
    if (bundleMayHoldLeftovers(layout.bundleURL()))
        removeRoomTakingLeftovers(layout);
}

void removeAbandonedClones(const std::filesystem::path& folder) {
    WorkFolder::forEachLeftover(folder, std::string(unfinishedClonePrefix),
                                [](WorkFolder& leftover) { leftover.remove(); });
}

void removeAbandonedClonesBeside(const std::vector<std::filesystem::path>& bundles) {
    // Two bundles in one folder and a third in another make two sweeps, not three.
    std::set<std::filesystem::path> folders;
    for (const auto& bundle : bundles)
        if (folders.insert(bundle.parent_path()).second)
            removeAbandonedClones(bundle.parent_path());
}

}  // namespace pelko::kit
