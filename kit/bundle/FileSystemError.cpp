// Sentences for file-system failures: "Could not <action> '<path>': <reason>."
#include "kit/bundle/FileSystemError.h"

#include <cerrno>

namespace pelko::kit {

namespace {

std::string sentence(std::string_view action, const std::filesystem::path& path, std::error_code code) {
    std::string text = "Could not ";
    text += action;
    text += " '" + path.string() + "': " + code.message() + ".";
    return text;
}

}  // namespace

FileSystemError::FileSystemError(std::string_view action, const std::filesystem::path& path,
                                 std::error_code code)
    : std::runtime_error(sentence(action, path, code)), m_path(path), m_code(code) {}

FileSystemError FileSystemError::fromErrno(std::string_view action, const std::filesystem::path& path) {
    return FileSystemError(action, path, std::error_code(errno, std::generic_category()));
}

}  // namespace pelko::kit
