#pragma once
// An exclusive flock on a folder for the guard's life, taken by every process that checks a name in
// the folder and then puts a file there or removes it, so that no two of them pass the check in
// between. The folder itself is locked: it exists whenever its entries can, and leaves no file of
// its own behind. No lock is taken when the folder cannot be opened; the step on the entry then
// says why.

#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

namespace pelko::platform {

class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (m_fd)
            while (::flock(m_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    // Closing it releases the flock.
    UniqueFd m_fd;
};

}  // namespace pelko::platform
