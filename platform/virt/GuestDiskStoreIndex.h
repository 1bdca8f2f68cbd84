#pragma once
// The index of a version-2 guest disk: every folder, file and symbolic link of the guest, with
// where a file's bytes lie in the disk and how its working copy looked when they were written.
// The encoding is described in GuestDiskStore.h.

#include "platform/virt/GuestDiskStoreFile.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

// Bytes of a file at a block-aligned offset; the run takes `length` rounded up to whole blocks.
struct GuestDiskExtent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const GuestDiskExtent&) const = default;
};

// The working copy's file as it was when its bytes were committed: inode and change time, which
// no later write, rename into place or permission change leaves as they were. Zero when unknown.
struct GuestDiskStamp {
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;
    std::uint32_t changedNanoseconds = 0;

    bool known() const { return inode != 0; }
    bool operator==(const GuestDiskStamp&) const = default;
};

struct GuestDiskEntry {
    enum class Type : char { folder = 'd', file = 'f', link = 'l' };

    Type type = Type::file;
    std::uint32_t mode = 0;            // permission bits
    std::int64_t modifiedSeconds = 0;  // files only
    std::uint32_t modifiedNanoseconds = 0;
    std::uint64_t size = 0;
    GuestDiskDigest digest{};
    std::vector<GuestDiskExtent> extents;
    GuestDiskStamp stamp;
    std::string target;  // links only
};

// Keyed by relative, "/"-separated path; a folder sorts before everything it holds.
using GuestDiskIndex = std::map<std::string, GuestDiskEntry>;

// What an index may hold, which a commit never passes and a reader checks before it reads or
// keeps anything, so that a disk of someone else's making costs little memory and time whatever
// it states: its bytes, its entries and extents together (each costs a few hundred bytes once
// read, however short its encoding) and the length of a path or a link's target (no longer than
// any the host's file system takes).
constexpr std::uint64_t guestDiskIndexLimit = 32 << 20;
constexpr std::size_t guestDiskIndexItemLimit = 1 << 18;
constexpr std::size_t guestPathLimit = 4095;

// The entries and extents the index holds, as counted against guestDiskIndexItemLimit.
std::size_t guestDiskIndexItems(const GuestDiskIndex& index);

std::string encodeGuestDiskIndex(const GuestDiskIndex& index);
// Nothing when the bytes are not a well-formed index: a path that is unsafe, repeated or out of
// order, an entry whose folder is missing, extents outside [floor, ceiling) or that overlap, a
// time with a second or more in its nanoseconds, more than the limits above.
std::optional<GuestDiskIndex> decodeGuestDiskIndex(std::string_view bytes, std::uint64_t floor,
                                                   std::uint64_t ceiling);

// A path of the guest: relative, "/"-separated, with no empty, "." or ".." part and no NUL.
bool isSafeGuestPath(std::string_view path);

}  // namespace pelko::platform
