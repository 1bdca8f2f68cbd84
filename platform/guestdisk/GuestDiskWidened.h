#pragma once
// The guest's folders and files that a commit has opened to this user for the moment it reads
// them: a small record beside the disk, written and flushed before a mode is widened and gone once
// the modes are back, so that a commit cut short by a crash leaves the guest's modes known, and
// the next start gives them back.

#include "platform/files/OpenFolder.h"
#include "platform/files/WidenedMode.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"

#include <cstddef>
#include <filesystem>
#include <functional>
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
// sentence.
std::optional<std::vector<GuestDiskWidenedEntry>> readGuestDiskWidened(const std::filesystem::path& disk,
                                                                       std::string* problem = nullptr);
inline constexpr std::size_t guestDiskWidenedLimit = 10000;

// Replaces the record, atomically and flushed (a temporary file renamed over it, never written
// through a link); no entries removes it. EFBIG, with nothing written, when the entries are more
// than a record holds. Returns 0 or an error number.
int writeGuestDiskWidened(const std::filesystem::path& disk,
                          const std::vector<GuestDiskWidenedEntry>& entries);

// For a start after a commit was cut short: each recorded entry of the working copy `root` that is
// still the very entry widened and still has the widened mode gets its mode from before in
// `index`, where the index holds it as the same kind of entry; bringing the working copy to the
// index then gives it back. Only a widening a commit could have made is taken (owner permissions
// added, nothing else changed): a record of someone else's making that states any other modes
// gives no entry a mode it did not have. Entries are reached from `root` through real folders
// only. A record that cannot be read, and an entry not taken, are told in the log. True when the
// index changed. Each entry looked at is a step of `progress`.
bool takeGuestDiskWidened(const std::filesystem::path& disk, const OpenFolder& root, GuestDiskIndex& index,
                          const std::function<void()>& progress = {});

// For a start that keeps the working copy `root` as the guest left it: each recorded entry that is
// still the very entry widened and still has the widened mode gets its mode from before back.
void putBackGuestDiskWidened(const std::filesystem::path& disk, const OpenFolder& root);

}  // namespace pelko::platform
