#pragma once
// Fixtures for creating and installing VMs in tests: tiny restore images of the simulated
// machine and small creation options that the host can always run (one CPU, 1 GiB).

#include "kit/bundle/InitOptions.h"
#include "platform/virt/RestoreImageSpec.h"

#include <filesystem>
#include <string>

namespace pelko::kit::testing {

// 15.1.0 (24B83), at least one CPU and 1 GiB, a payload of 256 KiB.
platform::RestoreImageSpec smallRestoreImageSpec();

// Writes "<folder>/<fileName>" with these contents and returns its path.
std::filesystem::path writeRestoreImage(const std::filesystem::path& folder,
                                        const platform::RestoreImageSpec& spec = smallRestoreImageSpec(),
                                        const std::string& fileName = "Test.ipsw");

// One CPU, 1 GiB of memory, a 20 GiB disk, from the given image.
InitOptions smallInitOptions(const std::filesystem::path& restoreImage);

// Whether anything, even a dangling link, is at the path.
bool somethingAt(const std::filesystem::path& path);

}  // namespace pelko::kit::testing
