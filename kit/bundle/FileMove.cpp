// RENAME_NOREPLACE makes "the destination must not exist" part of the rename itself instead of
// a check that another process could race.
#include "kit/bundle/FileMove.h"

#include "kit/bundle/FileSystemError.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace pelko::kit {

void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the flag: check, then rename.
        std::error_code ignored;
        if (std::filesystem::exists(std::filesystem::symlink_status(to, ignored)))
            error = EEXIST;
        else if (::rename(from.c_str(), to.c_str()) == 0)
            return;
        else
            error = errno;
    }
    throw FileSystemError("move '" + from.string() + "' to", to,
                          std::error_code(error, std::generic_category()));
}

}  // namespace pelko::kit
