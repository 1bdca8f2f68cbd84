#pragma once
// The save file: a header line {"format":"pelkovm-saved-state","version":2,"fingerprint":HEX}, a
// line of the guest's state as JSON, then the state's large byte strings (a clipboard, queued
// files) back to back as they are, so that a large clipboard costs its own size to save and to
// restore rather than a base64 copy inside the JSON. The state's "blobs" lists their sizes in
// order; the state refers to one as {"blob": INDEX}. A version 1 file (one JSON line, byte strings
// in base64 inside it) still reads, with no blobs.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::guest {

// What a save writes: the state and the byte strings beside it, borrowed from their owner until
// the write returns, or kept here.
struct SavedStateToWrite {
    nlohmann::json state;
    std::vector<std::string_view> blobs;
    std::deque<std::string> kept;

    // Each returns what the state stores in the bytes' place.
    nlohmann::json borrowBlob(std::string_view bytes);
    nlohmann::json keepBlob(std::string bytes);
};

// What a save file held.
struct SavedGuestState {
    nlohmann::json state;
    std::vector<std::string> blobs;

    // The bytes a {"blob": INDEX} of the state names, moved out; throws GuestError when it names
    // none.
    std::string takeBlob(const nlohmann::json& reference);
};

class SavedState {
public:
    SavedState() = delete;

    // Written beside the target and renamed into place, so a failed save leaves no half file.
    static void write(const std::filesystem::path& path, const std::string& fingerprint,
                      const SavedStateToWrite& saved);
    // Throws GuestError when the file is missing, damaged, cut short, or made for another
    // configuration.
    static SavedGuestState read(const std::filesystem::path& path, const std::string& fingerprint);
};

}  // namespace pelko::guest
