#pragma once
// The save file: a header line {"format":"pelkovm-saved-state","version":2,"fingerprint":HEX}, a
// line of the guest's state as JSON, then the state's large byte strings (a clipboard, queued
// files) back to back as they are, so that a large clipboard costs its own size to save and to
// restore rather than a base64 copy inside the JSON. The state's "blobs" lists their sizes in
// order; the state refers to one as {"blob": INDEX}. A version 1 file (one JSON line, byte strings
// in base64 inside it) still reads, with no blobs.

#include "platform/files/UniqueFd.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::guest {

// What a save writes: the state and the byte strings beside it, borrowed from their owner until
// the write returns, or copied from a file as they are written.
struct SavedStateToWrite {
    struct Blob {
        std::string_view bytes;
        // When not empty, the blob is the first `size` bytes of this regular file instead.
        std::filesystem::path file;
        std::uint64_t size = 0;
        // When not -1, the blob is the first `size` bytes of this open file instead.
        int descriptor = -1;
    };

    nlohmann::json state;
    std::vector<Blob> blobs;

    // Each returns what the state stores in the bytes' place.
    nlohmann::json borrowBlob(std::string_view bytes);
    // The first `size` bytes of a regular file, opened and read only while the save writes them
    // and never held whole, so a save of many large files costs a buffer and one descriptor.
    nlohmann::json copyBlob(std::filesystem::path file, std::uint64_t size);
    // The first `size` bytes of an open file, borrowed until the write returns; the file's position
    // may move meanwhile.
    nlohmann::json copyBlob(int descriptor, std::uint64_t size);
};

// What a save file held. Its byte strings stay in the file until they are taken, so one that is
// refused is never read.
class SavedGuestState {
public:
    nlohmann::json state;

    // The size of the bytes a {"blob": INDEX} of the state names; throws GuestError when it names
    // none.
    std::uint64_t blobSize(const nlohmann::json& reference) const;
    // How many of those bytes the save file holds as data rather than holes, as the file system
    // tells it (a block at most more at each end of a run of data): what writing them costs.
    // Throws GuestError as blobSize does.
    std::uint64_t blobDataBytes(const nlohmann::json& reference) const;
    // The bytes it names, read now; each blob is taken once. Throws GuestError when it names none,
    // has been taken before, or cannot be read.
    std::string takeBlob(const nlohmann::json& reference);
    // Takes them as takeBlob does, written into `target` (a new, empty file) a slice at a time
    // rather than held, its holes left holes. Throws GuestError as takeBlob does, or when
    // `target` cannot be written.
    void copyBlob(const nlohmann::json& reference, int target);

private:
    friend class SavedState;
    struct Blob {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        bool taken = false;
    };

    // Throws GuestError when the reference names no blob.
    std::size_t indexOf(const nlohmann::json& reference) const;
    // The blob, marked taken; throws GuestError when it names none or was taken before.
    const Blob& take(const nlohmann::json& reference);

    platform::UniqueFd m_file;
    std::vector<Blob> m_blobs;
};

class SavedState {
public:
    // The longest state line a save is read with (its byte strings beside it not counted), and
    // the most JSON values it may hold: the state is a clipboard's type, the queue's paths, the
    // pending addresses, the last lines of the log and the desktop, which come nowhere near.
    // Version 1 keeps its byte strings in base64 inside the line, so it may be longer.
    static constexpr std::size_t longestStateLine = 16 << 20;
    static constexpr std::size_t longestFirstVersionStateLine = 64 << 20;
    static constexpr std::size_t mostStateValues = 1'000'000;

    SavedState() = delete;

    // Written beside the target and renamed into place, so a failed save leaves no half file.
    static void write(const std::filesystem::path& path, const std::string& fingerprint,
                      const SavedStateToWrite& saved);
    // Throws GuestError when the file is missing, damaged, cut short, or made for another
    // configuration, or when its header or state is larger than a save could make it; each is
    // refused before it is read whole.
    static SavedGuestState read(const std::filesystem::path& path, const std::string& fingerprint);
};

}  // namespace pelko::guest
