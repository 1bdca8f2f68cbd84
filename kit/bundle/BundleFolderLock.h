#pragma once
// An exclusive flock on a bundle folder for the guard's life, taken by everyone who checks and
// writes the bundle's lock file, so that no two processes pass the check in between. The folder
// itself is locked: it exists whenever the lock file can, and leaves no file of its own behind.
// No lock is taken when the folder cannot be opened; the lock file's write then says why.

#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

namespace pelko::kit {

class BundleFolderLock {
public:
    explicit BundleFolderLock(const std::filesystem::path& folder)
        : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (m_fd)
            while (::flock(m_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    // Closing it releases the flock.
    platform::UniqueFd m_fd;
};

}  // namespace pelko::kit
