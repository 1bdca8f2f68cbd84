#pragma once
// A saved machine state as the machine sees it: the guest writes the file, whose first line is
// the header {"format":"pelkovm-saved-state","version":N,"fingerprint":HEX}; the machine only
// checks that header before it lets a guest restore from the file. Guests write the latest
// version and read every version from the oldest on.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::platform {

class SavedStateFile {
public:
    static constexpr const char* format = "pelkovm-saved-state";
    static constexpr int version = 2;
    static constexpr int oldestVersion = 1;
    // The longest header line a reader takes.
    static constexpr std::size_t longestHeader = 4096;

    // The version a parsed header line names when it is ours and of a version guests read; none for
    // anything else (not an object, another format, a version out of range or not a number).
    static std::optional<int> readableVersion(const nlohmann::json& header);

    // Throws VirtError (restoreFailed) when the file cannot be read, has no valid header, or was
    // saved for a configuration with another fingerprint.
    static void checkHeader(const std::filesystem::path& file, const std::string& fingerprint);
};

}  // namespace pelko::platform
