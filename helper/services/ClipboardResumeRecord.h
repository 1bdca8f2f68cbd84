#pragma once
// What a VM's clipboard service had dealt with when the VM was suspended, kept for the helper
// process that resumes it: the guest's content last written to the host and the host clipboard at
// that moment, as SHA-256 digests only, never the contents themselves. Kept in the user's private
// runtime folder, which a restart of the computer empties as it empties the clipboards.

#include <filesystem>
#include <optional>
#include <string>

namespace pelko::helper {

struct ClipboardResumeRecord {
    // The most a record's file may hold; anything larger is no record of ours.
    static constexpr std::size_t largestFile = 4096;

    // SHA-256 (32 bytes) of the content last written to the host from the guest.
    std::optional<std::string> guestDigest;
    // SHA-256 of the best host item at the suspend; none when the host clipboard held none.
    std::optional<std::string> hostDigest;
    // Whether the service had dealt with that host content (sent it, written it, or found it there).
    bool hostDealtWith = false;

    bool operator==(const ClipboardResumeRecord&) const = default;

    // "clipboard-<stable hash of the bundle path>".
    static std::string fileName(const std::string& bundlePath);

    // Replaces the VM's record in the folder, whole or not at all; throws std::system_error.
    void save(const std::filesystem::path& folder, const std::string& bundlePath) const;
    // Reads the VM's record and removes it, so it is used by one resume only. None when there is
    // none, or what stands there is no record of ours (it is removed all the same, as it stands).
    static std::optional<ClipboardResumeRecord> take(const std::filesystem::path& folder,
                                                     const std::string& bundlePath);
    // Removes the VM's record, if any.
    static void discard(const std::filesystem::path& folder, const std::string& bundlePath);
};

}  // namespace pelko::helper
