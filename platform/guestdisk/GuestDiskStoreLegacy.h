#pragma once
// Reading a version-1 disk, which kept the guest's files as one whole tree per commit: the
// tree's digest is checked first, then it is unpacked into an empty folder, a bounded buffer at
// a time, so that a disk of any size is read once and written anew in the current version.

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"

namespace pelko::platform {

// Each entry is made anew relative to the folder's own descriptors, never through a link. Throws
// VirtError (invalidDiskImage) when the tree is damaged: an unsafe name, a name given twice, an
// entry whose folder is missing or no folder (a link); and, before anything is made, when what
// the tree states would leave its file system too little room (GuestDiskUnpackRoom).
void unpackVersion1Tree(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot, const OpenFolder& root);

}  // namespace pelko::platform
