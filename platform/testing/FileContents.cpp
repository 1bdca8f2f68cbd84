/*
 * Binary streams carry the bytes unchanged both ways, and lstat supplies the mode.
 */
#include "platform/testing/FileContents.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace pelko::testing {

namespace fs = std::filesystem;

std::string fileContents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& file, const std::string& bytes) {
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

mode_t modeOf(const fs::path& entry) {
    struct stat status {};
    return ::lstat(entry.c_str(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

}  // namespace pelko::testing
