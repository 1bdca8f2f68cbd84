#pragma once
// The user's Trash: the freedesktop.org Trash of the XDG data folder.

#include <filesystem>

namespace pelko::platform {

// Moves the item into the Trash (with its ".trashinfo" record) and returns where
// it now is. Throws std::filesystem::filesystem_error when it couldn't be trashed.
std::filesystem::path moveToTrash(const std::filesystem::path& item);

}  // namespace pelko::platform
