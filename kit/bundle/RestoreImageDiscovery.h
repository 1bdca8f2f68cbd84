#pragma once
// Finding the macOS restore image a new VM is made from when the user names none.

#include <filesystem>
#include <optional>
#include <string>

namespace pelko::kit {

// With a path: that path, standardized, when something exists there. Without: the first by
// file name of the ".ipsw" files under the XDG download folder and the installer images of the
// "Install macOS…" applications in "/Applications". VMError when there is none.
std::filesystem::path discoverRestoreImage(const std::optional<std::string>& explicitPath);

// The same search over the given folders.
std::filesystem::path discoverRestoreImage(const std::optional<std::string>& explicitPath,
                                           const std::filesystem::path& downloadsFolder,
                                           const std::filesystem::path& applicationsFolder);

}  // namespace pelko::kit
