#pragma once
// What operations cut short leave in a bundle, settled before its record is used: the folder of a
// staged change (StagedBundleChange), the hidden folder of a snapshot being taken or deleted, and
// the temporaries of atomic writes (writeFileAtomically); and what a clone cut short leaves
// beside its target. Only leftovers of writers that are gone are touched, and only as the program
// makes them: anything else bearing such a name (a link, a FIFO) goes as it stands, never
// followed.

#include "kit/bundle/VMFileLayout.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace pelko::kit {

// The hidden folder a clone is built in, "<prefix><UUID>" beside the clone's target.
inline constexpr std::string_view unfinishedClonePrefix = ".clone-temp-";

// Whether one listing of the bundle names something the clean-ups act on, or the bundle cannot be
// listed (the clean-ups then decide). Other hidden entries, such as the working folder a VM's disk
// keeps beside it once the VM has run, are no leftovers.
bool bundleMayHoldLeftovers(const std::filesystem::path& bundle);

// Finishes the changes and removes the snapshots and temporaries cut short, when
// bundleMayHoldLeftovers says there may be any: each clean-up lists the bundle again, and a
// library of a thousand VMs is read at every start. FileSystemError when finishing a change fails.
void settleBundleLeftovers(const VMFileLayout& layout);
// The two halves of it. What the record depends on: the changes cut short (a revert, an
// installation), finished before the record is read.
void finishBundleChanges(const VMFileLayout& layout);
// What only takes room: the snapshots and temporaries cut short. A snapshot's folder may hold a
// great many entries (the copy of a disk's working folder), so readers that show what they read
// leave them to this, run in the background, or to the next change of the VM. A folder that
// someone is removing already is passed over.
void removeBundleLeftovers(const VMFileLayout& layout);

// Removes the folders of clones into `folder` (one that holds bundles) whose writer is gone.
void removeAbandonedClones(const std::filesystem::path& folder);
// The same for each folder that holds one of `bundles`, once per folder however many it holds.
void removeAbandonedClonesBeside(const std::vector<std::filesystem::path>& bundles);

}  // namespace pelko::kit
