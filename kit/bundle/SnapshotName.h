#pragma once
// The one check every snapshot operation applies to a snapshot's name.

#include <string>
#include <string_view>

namespace pelko::kit {

// The name unchanged (no trimming), or VMError when it contains "/", is empty, or is "." or
// "..", which inside the snapshots folder would name that folder or the bundle itself.
std::string sanitizedSnapshotName(const std::string& name);

// The hidden folders of snapshots being taken or deleted, "<prefix><UUID>" in the bundle; no
// snapshot's name may begin so.
inline constexpr std::string_view unfinishedSnapshotPrefix = ".snapshot-temp-";

}  // namespace pelko::kit
