#pragma once
// The one check every snapshot operation applies to a snapshot's name.

#include <string>

namespace pelko::kit {

// The name unchanged (no trimming), or VMError when it contains "/", is empty, or is "." or
// "..", which inside the snapshots folder would name that folder or the bundle itself.
std::string sanitizedSnapshotName(const std::string& name);

}  // namespace pelko::kit
