// The rename is the one no-replace rename of platform/files; a failure becomes the bundle's error.
#include "kit/bundle/FileMove.h"

#include "kit/bundle/FileSystemError.h"
#include "platform/files/NoReplaceRename.h"

#include <fcntl.h>

namespace pelko::kit {

void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const int error = platform::renameWithoutReplacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()))
        throw FileSystemError("move '" + from.string() + "' to", to,
                              std::error_code(error, std::generic_category()));
}

}  // namespace pelko::kit
