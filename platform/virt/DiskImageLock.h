#pragma once
// Keeps a disk image to one machine: an exclusive flock on the image, held from
// acquisition until destruction. The kernel drops it when the holder exits, however
// it exits, so a crashed machine never leaves its disk locked.

#include "platform/files/UniqueFd.h"

#include <chrono>
#include <filesystem>

namespace pelko::platform {

class DiskImageLock {
public:
    // Throws VirtError: diskImageInUse when another holder (in this process or any
    // other) has the image and keeps it for `patience`, invalidDiskImage when it cannot
    // be opened or is a link.
    explicit DiskImageLock(std::filesystem::path url, std::chrono::milliseconds patience = {});
    DiskImageLock(const DiskImageLock&) = delete;
    DiskImageLock& operator=(const DiskImageLock&) = delete;

    const std::filesystem::path& url() const { return m_url; }
    // The open image the lock is on: whoever holds a copy of it holds the lock too.
    int descriptor() const { return m_fd.get(); }

private:
    std::filesystem::path m_url;
    UniqueFd m_fd;
};

}  // namespace pelko::platform
