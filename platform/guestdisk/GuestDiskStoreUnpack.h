#pragma once
// Bringing a working copy to the disk's state, internal to the store: the start's unpacking, and
// what it does with a working copy it may not bring there.

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/guestdisk/GuestDiskState.h"
#include "platform/virt/VirtError.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

namespace pelko::platform::guest_disk {

// A start that cannot bring the working copy to the disk, with the host's reason.
class UnpackFailure : public VirtError {
public:
    UnpackFailure(VirtError failure, int error) : VirtError(std::move(failure)), m_error(error) {}
    // Refused a right (a folder of another user's that may not be entered or cleared): the working
    // copy is set aside rather than the start failing for good.
    bool refused() const { return m_error == EACCES || m_error == EPERM; }

private:
    int m_error;
};

// The working copy sits beside the disk, in a bundle that may come from someone else: it is made
// when missing, and whatever stands in its place (a link to a folder elsewhere) is removed as it
// stands, never followed.
OpenFolder openWorkingCopy(const std::filesystem::path& root, const std::filesystem::path& disk);

// Empties the folder, for a version-1 tree, which is unpacked into an empty one.
void clearFolder(const OpenFolder& root, const std::filesystem::path& disk);

// Sets the working copy that a start may not bring to the disk aside in the bundle, under a name
// that tells what it is and when it was set aside, and makes a new one in its place. Only the very
// folder held is moved, within its own folder: nothing outside the bundle is touched, and a link
// is never followed; the record beside the disk names it, and `reason`, for whoever started the
// machine, and the log says `why` (a sentence) and where. Throws `failure` when it cannot be done.
OpenFolder setAside(const OpenFolder& folder, const std::filesystem::path& disk, const std::string& why,
                    GuestDiskSetAsideReason reason, const VirtError& failure);

// Brings the folder to the index; records the stamp of every file it copied. True when any was.
// Every entry is reached from the folder's own descriptors, never through a link, and a file is
// written only as a new one: a link or a second name of a file elsewhere is replaced, not followed.
// What the last commit did not store stays as the guest has it, unless the disk holds an entry of
// another kind there. Each entry looked at, removed or made, and each chunk copied, is a step of
// progress. Throws UnpackFailure when the folder cannot be brought there, VirtError when the disk
// cannot be read or the host has too little room for what it holds.
bool reconcile(const GuestDiskStoreFile& disk, GuestDiskIndex& index, const OpenFolder& root,
               const GuestDiskState::Progress& progress);

// As soon as the index is counted: a disk that lists more than the working copy's file system
// could hold even if all it holds were the working copy's is refused before the index is read,
// which for a crafted one takes far longer than the count and as much memory as it states.
GuestDiskState::Counted roomCheckFor(const OpenFolder& folder, const std::filesystem::path& disk);

}  // namespace pelko::platform::guest_disk
