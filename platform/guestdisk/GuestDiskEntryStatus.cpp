// An entry's type, stamp and status as the host's stat tells them.
#include "platform/guestdisk/GuestDiskEntryStatus.h"

#include <algorithm>
#include <climits>

namespace pelko::platform::guest_disk {

// Translates the host's stat results into the index's terms and decides whether a file is still as
// recorded. Whatever is neither folder nor link comes out as a file, even a socket or device, so
// isKept has to tell those apart.
GuestDiskEntry::Type typeOf(mode_t mode) {
    return S_ISDIR(mode)   ? GuestDiskEntry::Type::folder
           : S_ISLNK(mode) ? GuestDiskEntry::Type::link
                           : GuestDiskEntry::Type::file;
}

bool isKept(mode_t mode) {
    return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode);
}

GuestDiskStamp stampOf(const struct stat& status) {
    return {std::uint64_t(status.st_ino), std::int64_t(status.st_ctim.tv_sec),
            std::uint32_t(status.st_ctim.tv_nsec)};
}

// st_blocks counts units of 512 bytes, so 8 of them make 4096 allocated bytes. A link count past
// 32 bits is capped, not wrapped.
EntryStatus::EntryStatus(const struct stat& status)
    : inode(status.st_ino),
      changedSeconds(status.st_ctim.tv_sec),
      modifiedSeconds(status.st_mtim.tv_sec),
      size(std::uint64_t(status.st_size)),
      allocatedBytes(std::uint64_t(status.st_blocks) * 512),
      changedNanoseconds(std::uint32_t(status.st_ctim.tv_nsec)),
      modifiedNanoseconds(std::uint32_t(status.st_mtim.tv_nsec)),
      mode(status.st_mode),
      links(std::uint32_t(std::min<nlink_t>(status.st_nlink, UINT32_MAX))) {}

// A zero inode in the record never matches. The mask drops the type bits, so 0100644 compares as
// 0644.
bool matches(const GuestDiskEntry& entry, const EntryStatus& status) {
    return entry.type == GuestDiskEntry::Type::file && S_ISREG(status.mode) && entry.stamp.known() &&
           entry.stamp == status.stamp() && entry.size == status.size &&
           entry.modifiedSeconds == status.modifiedSeconds &&
           entry.modifiedNanoseconds == status.modifiedNanoseconds && entry.mode == (status.mode & 07777);
}

}  // namespace pelko::platform::guest_disk
