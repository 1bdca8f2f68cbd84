#pragma once
// Reading files that came from outside (a VM bundle, a saved state): opened without waiting, so a
// FIFO or a device in the file's place is refused at once instead of blocking the reader for
// ever, and read only when it is a regular file within a size limit.

#include "platform/files/UniqueFd.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelko::platform {

class RegularFileError : public std::runtime_error {
public:
    // `reason` completes "… cannot be read: ": "it is not a regular file", or the system's text.
    RegularFileError(std::error_code code, const std::string& reason)
        : std::runtime_error(reason), m_code(code) {}
    // EINVAL for what is not a regular file, EFBIG for what is too large, else the system's.
    std::error_code code() const { return m_code; }
    std::string reason() const { return what(); }

private:
    std::error_code m_code;
};

class RegularFileReader {
public:
    RegularFileReader() = delete;

    // The open descriptor (flags as open(2) takes them; O_NONBLOCK and O_CLOEXEC are added) of a
    // regular file of at most `sizeLimit` bytes. Throws RegularFileError.
    static UniqueFd open(const std::filesystem::path& path, int flags, std::size_t sizeLimit);
    // The whole file (opened with `flags`, as open takes them). Throws RegularFileError, also
    // when the file grows past the limit while it is read.
    static std::string readAll(const std::filesystem::path& path, std::size_t sizeLimit, int flags = 0);
    // Up to `count` bytes from the start of a regular file of any size. Throws RegularFileError.
    static std::string readStart(const std::filesystem::path& path, std::size_t count);
};

}  // namespace pelko::platform
