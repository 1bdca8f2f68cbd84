#pragma once
// Moving a file or folder within one volume, as the bundle operations move bundles, helper
// copies and the files a snapshot revert sets aside.

#include <filesystem>

namespace pelko::kit {

// Renames `from` to `to` and never replaces anything already at `to` (a plain rename would
// silently replace an empty folder). FileSystemError on failure, `from` then left in place.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelko::kit
