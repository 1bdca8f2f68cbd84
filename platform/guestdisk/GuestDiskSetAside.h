#pragma once
// The working copy a start set aside (one this user could not clear, or one the record of its state
// tells nothing of and that carries no mark of the guest's), for whoever started the machine to be
// told where it is and why: a small record beside the disk naming the folder, written by the start
// that set it aside and gone after every other start.

#include <filesystem>
#include <optional>
#include <string>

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
// why, or, with no name, says none was. Returns 0 or an error number.
int writeGuestDiskSetAside(const std::filesystem::path& disk, const std::optional<std::string>& name,
                           GuestDiskSetAsideReason reason = GuestDiskSetAsideReason::uncleared);

// For the host side, after a start: one complete sentence saying why the guest's working copy was
// set aside, and where it is now (escape it before printing it, as
// any text of a bundle's); nothing when the last start set none aside, or the folder is no longer
// there. Reads only the small record and follows no link; a record that names anything but a
// set-aside working copy of this disk in its own folder tells nothing.
std::optional<std::string> guestDiskSetAsideSentence(const std::filesystem::path& disk);

}  // namespace pelko::platform
