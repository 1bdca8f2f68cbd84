#pragma once
// Whether a working copy holds anything its disk does not, internal to the store: a start that
// brings a working copy of another state to the disk's (the disk changed without it, or a copy of
// an earlier state was put in its place) would lose that, so it sets such a one aside instead.

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskIndex.h"
#include "platform/guestdisk/GuestDiskState.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"

namespace pelko::platform::guest_disk {

// True when the folder holds an entry the index does not, one of another kind, a link to another
// target, a folder or file of another mode, or a file of other bytes; also when any of it cannot
// be looked at or read, as what it holds is not known then. What the record of the last commit's
// left-out entries names is not counted: a start keeps it as the guest has it. A file whose stamp matches its
// entry is taken as its bytes; any other is read beside the disk's bytes. Nothing is changed, and the look
// ends at the first such entry. A step of `progress` for each entry and each chunk compared. Throws VirtError
// when the disk cannot be read.
bool holdsWhatTheDiskLacks(const GuestDiskStoreFile& disk, const GuestDiskIndex& index,
                           const OpenFolder& root, const GuestDiskState::Progress& progress);

}  // namespace pelko::platform::guest_disk
