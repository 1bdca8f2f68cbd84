#pragma once
// That the guest left its working copy settled: at a clean stop, once the disk took everything the
// guest wrote and nothing writes the working copy any more, the folder takes a token made anew
// and the record of the working copy's state (GuestDiskSynced) names it. The next start takes the
// token off the folder before the guest runs, so the note is of that stop alone: one put back (a
// backup of the bundle's small files), copied or planted names a token the folder no longer
// carries. A settled start still looks at each entry, once the guest runs: what was put into the
// working copy while the machine was stopped is the guest's, and the disk takes it then.

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/guestdisk/GuestDiskSynced.h"

#include <filesystem>
#include <optional>

namespace pelko::platform {

// Notes `folder` settled in `synced`, the record as it stands: the folder takes a new token, then
// the record names it. Returns 0 or an error number; the host's calls go through the disk's fault
// seam (the token as a mark, the record as a record).
int noteGuestDiskSettled(const GuestDiskStoreFile& disk, const OpenFolder& folder, GuestDiskSynced synced);

// Whether `synced` notes `folder` settled. Either way the note goes before anything may change
// the folder: the token comes off the folder (a note of any time before then never matches
// again), then out of the record; an earlier build's note (".disk.img.settled", of the folder and
// the disk's state alone) is never believed and goes too. Returns the error that leaves the token
// on the folder.
struct GuestDiskSettledTaken {
    bool settled = false;
    int error = 0;
};
GuestDiskSettledTaken takeGuestDiskSettled(const GuestDiskStoreFile& disk, const OpenFolder& folder,
                                           std::optional<GuestDiskSynced> synced);

// Takes the note out of the record alone (a write came after it). Returns 0 or an error number.
int dropGuestDiskSettled(const std::filesystem::path& disk);

}  // namespace pelko::platform
