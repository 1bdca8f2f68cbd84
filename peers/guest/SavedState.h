#pragma once
// The save file: a header line {"format":"pelkovm-saved-state","version":1,"fingerprint":HEX},
// then one line of the guest's state as JSON.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace pelko::guest {

class SavedState {
public:
    static constexpr const char* format = "pelkovm-saved-state";
    static constexpr int version = 1;

    SavedState() = delete;

    // Written beside the target and renamed into place, so a failed save leaves no half file.
    static void write(const std::filesystem::path& path, const std::string& fingerprint,
                      const nlohmann::json& state);
    // Throws GuestError when the file is missing, damaged, or made for another configuration.
    static nlohmann::json read(const std::filesystem::path& path, const std::string& fingerprint);
};

}  // namespace pelko::guest
