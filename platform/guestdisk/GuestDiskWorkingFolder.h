#pragma once
// Where a disk's working copy lives: beside the disk, in the machine's bundle, so that it goes
// wherever the bundle goes and is gone with it ("disk.img" has ".disk.img.files").

#include <filesystem>

namespace pelko::platform {

inline std::filesystem::path guestDiskWorkingFolder(const std::filesystem::path& disk) {
    return disk.parent_path() / ("." + disk.filename().string() + ".files");
}

}  // namespace pelko::platform
