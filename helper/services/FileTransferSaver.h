#pragma once
// Puts a file fetched from the guest on the host's disk without trusting what the guest says
// about it: its name becomes one plain file name, an existing file is never replaced, the file
// appears under its name only once it is complete, and its permission bits cannot make it
// setuid, setgid, sticky or writable by others.

#include "kit/protocol/PelkoClientProtocol.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelko::helper {

class FileTransferSaveError : public std::runtime_error {
public:
    explicit FileTransferSaveError(const std::string& sentence) : std::runtime_error(sentence) {}
};

class FileTransferSaver {
public:
    // The attribute that marks a file as downloaded (stored as "user.com.apple.quarantine").
    static constexpr const char* quarantineAttribute = "com.apple.quarantine";
    // The guest's permission bits that a saved file keeps.
    static constexpr std::int64_t keptPermissions = 0755;
    // The name of a file whose own name reduces to nothing.
    static constexpr const char* fallbackName = "Untitled";

    // The last path component without NUL, control characters or characters that change the
    // direction of text, shortened to 255 bytes (whole UTF-8 characters, the extension kept); "",
    // "." and ".." become fallbackName.
    static std::string plainFileName(std::string_view name);
    // "0082;<seconds since 1970 in lower-case hexadecimal>;PelkoVM;".
    static std::string quarantineValue(std::chrono::system_clock::time_point now);

    // Saves the file in the folder under its plain name, or "<stem> (n)<extension>" with the
    // first n from 1 that is free, the stem shortened so that this fits in 255 bytes; returns the file's
    // path. Throws FileTransferSaveError; nothing is left behind then.
    static std::filesystem::path saveInFolder(const kit::FetchedFile& file,
                                              const std::filesystem::path& folder);
    // Saves the file at the path the user chose, replacing what is there. Throws as above.
    static void saveAt(const kit::FetchedFile& file, const std::filesystem::path& destination);
};

}  // namespace pelko::helper
