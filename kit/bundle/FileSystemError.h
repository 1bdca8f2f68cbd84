#pragma once
// A failed file-system call, worded as one sentence that names the path, with the
// system's error code kept for callers that branch on it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pelko::kit {

class FileSystemError : public std::runtime_error {
public:
    // action is a verb phrase such as "read" or "create the folder".
    // `reason` words the failure in place of the code's own text.
    FileSystemError(std::string_view action, const std::filesystem::path& path, std::error_code code,
                    std::string_view reason = {});
    // From the calling thread's errno.
    static FileSystemError fromErrno(std::string_view action, const std::filesystem::path& path);

    std::error_code code() const { return m_code; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::error_code m_code;
};

}  // namespace pelko::kit
