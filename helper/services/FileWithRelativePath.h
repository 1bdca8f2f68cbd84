#pragma once
// One host file on its way into the guest, with the path it gets there (relative to the
// guest's receiving place; the guest takes it as the file's name).

#include <filesystem>
#include <string>

namespace pelko::helper {

struct FileWithRelativePath {
    std::filesystem::path url{};
    // A file dropped on its own: its last path component. A file found inside a dropped
    // folder: the folder's name, "/" and its path below the folder ("Photos/2023/a.jpg").
    std::string relativePath{};

    bool operator==(const FileWithRelativePath&) const = default;
};

}  // namespace pelko::helper
