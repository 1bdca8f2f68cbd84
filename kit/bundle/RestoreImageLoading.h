#pragma once
// Loading a macOS restore image synchronously, for the blocking library operations.

#include "platform/virt/MacOSRestoreImage.h"

#include <filesystem>
#include <memory>

namespace pelko::kit {

// Blocks the calling thread until the image is read; never call it on the main thread. The
// platform's error (VirtError) passes through unchanged.
std::shared_ptr<platform::MacOSRestoreImage> loadRestoreImage(const std::filesystem::path& url);

}  // namespace pelko::kit
