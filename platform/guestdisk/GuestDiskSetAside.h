#pragma once
// The working copies starts set aside (one this user could not clear, or one the record of its
// state tells nothing of and that carries no mark of the guest's), for whoever started the machine
// to be told where the last start put one and why, and for a look at the machine to name every one
// the bundle still holds: a small record beside the disk naming each folder, kept by the starts
// until the folder is gone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

// The record in the disk's folder: "disk.img" has ".disk.img.set-aside".
std::filesystem::path guestDiskSetAsideRecord(const std::filesystem::path& disk);

// Why a start set the working copy aside.
enum class GuestDiskSetAsideReason {
    // This user may not clear it.
    uncleared,
    // The record of the state it comes from is missing, damaged or of another time, and it carries
    // no mark of the guest's own: nothing tells it the guest's.
    untold,
    // It comes from another state than the disk's (the disk was changed without it, or a copy of
    // an earlier state was put in its place) and holds what the disk does not.
    otherState,
};

// Names the folder `name` of the disk's folder as the working copy set aside by this start, and
// why, or, with no name, says none was. The folders earlier starts set aside stay in the record
// while they stand, told already; those gone leave it. Past the most the record holds, the oldest
// leave it (their folders stay, and guestDiskSetAsides() still names them). A record that cannot
// be read is left as it stands until a start sets a folder aside, which writes a new one. Returns
// 0 or an error number.
int writeGuestDiskSetAside(const std::filesystem::path& disk, const std::optional<std::string>& name,
                           GuestDiskSetAsideReason reason = GuestDiskSetAsideReason::uncleared);

// For the host side, after a start: one complete sentence saying why the guest's working copy was
// set aside, and where it is now (escape it before printing it, as
// any text of a bundle's); nothing when the last start set none aside, or the folder is no longer
// there. Reads only the small record and follows no link; a record that names anything but a
// set-aside working copy of this disk in its own folder tells nothing.
std::optional<std::string> guestDiskSetAsideSentence(const std::filesystem::path& disk);

// A set-aside working copy the disk's folder holds, and why it was set aside where the record
// says.
struct GuestDiskSetAsideFolder {
    std::filesystem::path path;
    std::optional<GuestDiskSetAsideReason> reason;
    bool operator==(const GuestDiskSetAsideFolder&) const = default;
};

// Every set-aside working copy of this disk that its folder holds (a real folder named as a start
// names one, never a link), by name, which is by when it was set aside; with why where the record
// says. `problem`, when given, is told why the record tells nothing or what of it is damaged,
// completing "The record '<its path>' " ("cannot be read: it is not JSON."); the folders are named
// all the same.
std::vector<GuestDiskSetAsideFolder> guestDiskSetAsides(const std::filesystem::path& disk,
                                                        std::string* problem = nullptr);

// Why a folder was set aside, in a few words ("it could not be cleared").
std::string_view guestDiskSetAsideCause(GuestDiskSetAsideReason reason);

}  // namespace pelko::platform
