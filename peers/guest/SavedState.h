#pragma once
// The save file: a header line {"format":"pelkovm-saved-state","version":2,"fingerprint":HEX}, a
// line of the guest's state as JSON, then the state's large byte strings (a clipboard, queued
// files) back to back as they are, so that a large clipboard costs its own size to save and to
// restore rather than a base64 copy inside the JSON. The state's "blobs" lists their sizes in
// order; the state refers to one as {"blob": INDEX}. A version 1 file (one JSON line, byte strings
// in base64 inside it) still reads, with no blobs.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pelko::guest {

struct SavedGuestState {
    nlohmann::json state;
    std::vector<std::string> blobs;

    // Keeps the bytes beside the state and returns what the state stores in their place.
    nlohmann::json addBlob(std::string bytes);
    // The bytes a {"blob": INDEX} of the state names, moved out; throws GuestError when it names
    // none.
    std::string takeBlob(const nlohmann::json& reference);
};

class SavedState {
public:
    SavedState() = delete;

    // Written beside the target and renamed into place, so a failed save leaves no half file.
    static void write(const std::filesystem::path& path, const std::string& fingerprint,
                      const SavedGuestState& saved);
    // Throws GuestError when the file is missing, damaged, cut short, or made for another
    // configuration.
    static SavedGuestState read(const std::filesystem::path& path, const std::string& fingerprint);
};

}  // namespace pelko::guest
