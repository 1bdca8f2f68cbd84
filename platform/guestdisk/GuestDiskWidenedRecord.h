#pragma once
// The guest's folders and files that a commit has opened to this user for the moment it reads
// them: a small record beside the disk, written and flushed before a mode is widened and gone once
// the modes are back, so that a commit cut short by a crash leaves the guest's modes known.

#include "platform/files/WidenedMode.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

// An entry of the working copy, by its relative path, and how its mode was widened. An entry that
// several widened at once is recorded once for each mode it may have, each with its mode from
// before the first of them.
struct GuestDiskWidenedEntry {
    std::string path;
    WidenedMode mode;
    bool operator==(const GuestDiskWidenedEntry&) const = default;
};

// The record in the disk's folder: "disk.img" has ".disk.img.widened".
std::filesystem::path guestDiskWidenedRecord(const std::filesystem::path& disk);

// The entries recorded, each a safe guest path, at most guestDiskWidenedLimit; none when there is
// no record. Nothing when a record is there but tells nothing sure (a link, a folder, too large,
// an entry that is not one the writer writes): `problem`, when given, is then told why, as a
// sentence. With `damaged`, an entry that is not one the writer writes is left out and named
// there, as a sentence, and the others are read.
std::optional<std::vector<GuestDiskWidenedEntry>> readGuestDiskWidened(
    const std::filesystem::path& disk, std::string* problem = nullptr,
    std::vector<std::string>* damaged = nullptr);
inline constexpr std::size_t guestDiskWidenedLimit = 10000;

// Replaces the record, atomically and flushed (a temporary file renamed over it, never written
// through a link); no entries removes it. EFBIG, with nothing written, when the entries are more
// than a record holds. Returns 0 or an error number.
int writeGuestDiskWidened(const std::filesystem::path& disk,
                          const std::vector<GuestDiskWidenedEntry>& entries);

}  // namespace pelko::platform
