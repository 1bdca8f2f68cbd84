#pragma once
// Reading a version-1 disk, which kept the guest's files as one whole tree per commit: the
// tree's digest is checked first, then it is unpacked into an empty folder, a bounded buffer at
// a time, so that a disk of any size is read once and written anew in the current version.

#include "platform/virt/GuestDiskStoreFile.h"

#include <filesystem>

namespace pelko::platform {

// Throws VirtError (invalidDiskImage) when the tree is damaged or leads outside the folder.
void unpackVersion1Tree(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot,
                        const std::filesystem::path& root);

}  // namespace pelko::platform
