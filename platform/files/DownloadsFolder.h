#pragma once
// The user's Downloads folder, where files fetched from a guest go: the XDG user directory
// "XDG_DOWNLOAD_DIR" (by default ~/Downloads), made when it does not exist yet.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace pelko::platform {

class DownloadsFolderError : public std::runtime_error {
public:
    explicit DownloadsFolderError(const std::string& sentence) : std::runtime_error(sentence) {}
};

// Throws DownloadsFolderError when the user has no Downloads folder or it cannot be made.
std::filesystem::path downloadsFolder();

}  // namespace pelko::platform
