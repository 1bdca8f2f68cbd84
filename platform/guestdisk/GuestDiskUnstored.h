#pragma once
// What the guest's disk could not take of its working copy: a small record beside the disk, there
// while anything is left out and gone once everything fits again, and the sentence that tells it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

// Why an entry of the working copy stayed out of the disk.
enum class GuestDiskUnstoredReason {
    pathTooLong,    // its path is longer than any the disk keeps
    targetTooLong,  // a link whose target is longer than any the disk keeps
    tooMany,        // the disk's list of files is full
    noMoreChanges,  // the disk has taken all the changes it can
    diskFull,       // the disk has no room left for its bytes, or for the index naming it
    notWritten,     // the disk image could not be written (the host's file system is full, or failed)
};

// An entry left out, with everything under it; its path is relative to the working copy.
struct GuestDiskUnstoredEntry {
    std::string path;
    GuestDiskUnstoredReason reason = GuestDiskUnstoredReason::tooMany;
    bool operator==(const GuestDiskUnstoredEntry&) const = default;
};

// The record of what a commit left out, in the disk's folder: "disk.img" has ".disk.img.unstored".
std::filesystem::path guestDiskUnstoredRecord(const std::filesystem::path& disk);

// The entries the last commit left out, each a safe guest path (anything else in the record is
// passed over), at most guestDiskUnstoredLimit of them. Empty when there is no record. Nothing
// when a record is there but cannot be read or is not one (a link, a folder, too large, damaged):
// a start then keeps nothing more than the disk holds, and a sentence says so.
std::optional<std::vector<GuestDiskUnstoredEntry>> readGuestDiskUnstored(const std::filesystem::path& disk);
inline constexpr std::size_t guestDiskUnstoredLimit = 100000;

// Replaces the record, atomically (a temporary file, flushed, renamed over it, never written
// through a link), whatever stands in its place; no entries removes it. More entries than the limit are
// recorded as the folders that hold them, which keeps the same files. Returns 0 or an error number.
int writeGuestDiskUnstored(const std::filesystem::path& disk, std::vector<GuestDiskUnstoredEntry> entries);

// For the host side, after a stop or a suspend: one complete sentence saying what the guest's files
// in the disk image `disk` did not have stored at its last commit and where it is kept (the
// working copy beside the disk): how many entries (each with everything under it), why, and the
// first three names with their bytes as they are (escape the sentence before printing it, as any
// text of a bundle's); nothing when everything was stored (no record beside
// the disk). Reads only the small record, never the disk, and follows no link; a record that
// cannot be read still gives a sentence, one without names or count. Never throws.
//   e.g. "4 of the guest's files and folders are not stored, with everything they hold, in the
//   disk image '/b/disk.img' (the guest holds more files than the disk can list): 'a/1', 'a/2',
//   'a/3' and 1 more, kept in '/b/.disk.img.files'."
std::optional<std::string> guestDiskUnstoredSentence(const std::filesystem::path& disk);

}  // namespace pelko::platform
