#pragma once
// No VM is made inside another VM's bundle: trashing, renaming or reverting the outer VM would
// take the inner one with it, and the outer bundle's files are its own alone.

#include <filesystem>

namespace pelko::kit {

// VMError "The path <path> is inside the VM bundle <outer>." when a folder above `bundleURL`
// carries the bundle extension: in the standardized path, or where the folders that exist of it
// lead when links are followed. A path that is a bundle itself is not inside one.
void refuseBundleInsideBundle(const std::filesystem::path& bundleURL);

}  // namespace pelko::kit
