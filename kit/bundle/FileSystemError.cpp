// Sentences for file-system failures: "Could not <action> '<path>': <reason>."
#include "kit/bundle/FileSystemError.h"

#include <cerrno>

namespace pelko::kit {

namespace {

// A non-empty `reason` replaces only the wording. With "read", "/a" and ENOENT the result is
// "Could not read '/a': No such file or directory."
std::string sentence(std::string_view action, const std::filesystem::path& path, std::error_code code,
                     std::string_view reason) {
    std::string text = "Could not ";
    text += action;
    text += " '" + path.string() + "': " + (reason.empty() ? code.message() : std::string(reason)) + ".";
    return text;
}

}  // namespace

FileSystemError::FileSystemError(std::string_view action, const std::filesystem::path& path,
                                 std::error_code code, std::string_view reason)
    : std::runtime_error(sentence(action, path, code, reason)), m_path(path), m_code(code) {}

// Call this straight after the failing call, as anything run between may overwrite errno. The
// generic category lets callers compare the code with std::errc values.
FileSystemError FileSystemError::fromErrno(std::string_view action, const std::filesystem::path& path) {
    return FileSystemError(action, path, std::error_code(errno, std::generic_category()));
}

}  // namespace pelko::kit
