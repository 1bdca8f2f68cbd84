#pragma once
// The working copy a start set aside (one this user could not clear), for whoever started the
// machine to be told where it is: a small record beside the disk naming the folder, written by the
// start that set it aside and gone after every other start.

#include <filesystem>
#include <optional>
#include <string>

namespace pelko::platform {

// The record in the disk's folder: "disk.img" has ".disk.img.set-aside".
std::filesystem::path guestDiskSetAsideRecord(const std::filesystem::path& disk);

// Names the folder `name` of the disk's folder as the working copy set aside by this start, or,
// with no name, says none was. Returns 0 or an error number.
int writeGuestDiskSetAside(const std::filesystem::path& disk, const std::optional<std::string>& name);

// For the host side, after a start: one complete sentence saying that the guest's working copy
// could not be cleared and was set aside, and where it is now (escape it before printing it, as
// any text of a bundle's); nothing when the last start set none aside, or the folder is no longer
// there. Reads only the small record and follows no link; a record that names anything but a
// set-aside working copy of this disk in its own folder tells nothing.
std::optional<std::string> guestDiskSetAsideSentence(const std::filesystem::path& disk);

}  // namespace pelko::platform
