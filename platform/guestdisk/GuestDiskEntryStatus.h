#pragma once
// How a working copy's entry, as the host tells it, is compared with its record, internal to the
// store: what its unpacking and its commits share.

#include "platform/guestdisk/GuestDiskEntry.h"

#include <sys/stat.h>

#include <cstdint>

namespace pelko::platform::guest_disk {

GuestDiskEntry::Type typeOf(mode_t mode);
// Folders, files and links: what the disk holds of a guest's tree.
bool isKept(mode_t mode);
GuestDiskStamp stampOf(const struct stat& status);

// What is kept of an entry of the working copy while a start goes through a whole tree of them:
// what tells whether it is as its record says, and no more.
struct EntryStatus {
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t modifiedSeconds = 0;
    std::uint64_t size = 0;
    // What its blocks take of the host.
    std::uint64_t allocatedBytes = 0;
    std::uint32_t changedNanoseconds = 0;
    std::uint32_t modifiedNanoseconds = 0;
    std::uint32_t mode = 0;  // type and permission bits
    std::uint32_t links = 0;

    explicit EntryStatus(const struct stat& status);
    GuestDiskStamp stamp() const { return {inode, changedSeconds, changedNanoseconds}; }
};

// The file in the working copy is as its entry's bytes were written.
bool matches(const GuestDiskEntry& entry, const EntryStatus& status);

}  // namespace pelko::platform::guest_disk
