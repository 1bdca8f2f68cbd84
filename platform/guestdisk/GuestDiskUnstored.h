#pragma once
// What the guest's disk could not take of its working copy: a small record beside the disk, there
// while anything is left out and gone once everything fits again, and the sentence that tells it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
    notRead,        // the working copy's entry could not be looked at, opened or read
    notStorable,    // neither a file, a folder nor a link (a FIFO, a socket, a device)
    unknown,        // a reason this version does not know, given by a later one
};

// An entry left out, with everything under it; its path is relative to the working copy.
struct GuestDiskUnstoredEntry {
    std::string path;
    GuestDiskUnstoredReason reason = GuestDiskUnstoredReason::tooMany;
    bool operator==(const GuestDiskUnstoredEntry&) const = default;
};

// The record of what a commit left out, in the disk's folder: "disk.img" has ".disk.img.unstored".
std::filesystem::path guestDiskUnstoredRecord(const std::filesystem::path& disk);

// The entries the last commit left out, each a safe guest path. Empty when there is no record.
// Nothing when a record is there but tells nothing sure (a link, a folder, more than the limits,
// an entry that is not one the writer writes, a record its writer could not write): what was left
// out is then not known, so a start removes nothing the disk lacks from the working copy and a
// commit looks at all of it. `problem`, when given, is then told why, as a sentence.
std::optional<std::vector<GuestDiskUnstoredEntry>> readGuestDiskUnstored(const std::filesystem::path& disk,
                                                                         std::string* problem = nullptr);
// readGuestDiskUnstored() for a start or a commit: a record that tells nothing sure is told in the
// log, with `withoutIt`, a sentence saying what the reader does instead.
std::optional<std::vector<GuestDiskUnstoredEntry>> readGuestDiskUnstoredOrTell(
    const std::filesystem::path& disk, std::string_view withoutIt);
// What a record holds at most: entries, and bytes as written.
inline constexpr std::size_t guestDiskUnstoredLimit = 100000;
inline constexpr std::size_t guestDiskUnstoredByteLimit = 16 << 20;

// Replaces the record, atomically (a temporary file, flushed, renamed over it, never written
// through a link), whatever stands in its place; no entries removes it. Entries beyond what a
// record holds (counted, and measured as written) are recorded as the folders that hold them,
// which keeps the same files. Returns 0 or an error number; when the record cannot be written, an
// empty one is left in its place if the host takes that, which every reader takes as a record
// that tells nothing sure (and the sentence says so).
int writeGuestDiskUnstored(const std::filesystem::path& disk, std::vector<GuestDiskUnstoredEntry> entries);

// For the host side, after a stop or a suspend: one complete sentence saying what the guest's files
// in the disk image `disk` did not have stored at its last commit and where it is kept (the
// working copy beside the disk): how many entries (each with everything under it), why, and the
// first three names with their bytes as they are (escape the sentence before printing it, as any
// text of a bundle's); nothing when everything was stored (no record beside
// the disk). Reads only the small record, never the disk, and follows no link; a record that
// cannot be read or could not be written still gives a sentence, one without names or count.
// Never throws.
//   e.g. "4 of the guest's files and folders are not stored, with everything they hold, in the
//   disk image '/b/disk.img' (the guest holds more files than the disk can list): 'a/1', 'a/2',
//   'a/3' and 1 more, kept in '/b/.disk.img.files'."
std::optional<std::string> guestDiskUnstoredSentence(const std::filesystem::path& disk);

}  // namespace pelko::platform
