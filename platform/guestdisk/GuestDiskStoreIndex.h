#pragma once
// The index of a version-2 guest disk: every folder, file and symbolic link of the guest, with
// where a file's bytes lie in the disk and how its working copy looked when they were written.
// The encoding is described in GuestDiskStore.h.

#include "platform/files/FolderTreeWalk.h"
#include "platform/guestdisk/GuestDiskExtents.h"
#include "platform/guestdisk/GuestDiskIndex.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

// What an index may hold. A commit never writes past a bound, leaving out what would, and a reader
// checks each before it reads or keeps anything, with the same constant, so that the writer never
// stores what a reader refuses.
//
// The longest path and link target: the longest path a program names, which is as deep as the walk
// of a working copy goes.
constexpr std::size_t guestPathLimit = FolderTreeWalk::longestPath;
// Entries and extents together, and the index's bytes: far beyond any guest's files (a million
// files and folders take a few million items and about a hundred mebibytes). What keeps a disk of
// someone else's making from costing much is elsewhere: an index is read only when the disk file
// holds that many bytes of data.
constexpr std::size_t guestDiskIndexItemLimit = std::size_t(1) << 24;
constexpr std::uint64_t guestDiskIndexLimit = std::uint64_t(1) << 30;

// The bounds a store works to; smaller ones let a test reach them with a few files. `memory`: what
// holding the decoded index may take (the machine's memory, which a start refuses an index past).
struct GuestDiskBounds {
    std::size_t items = guestDiskIndexItemLimit;
    std::uint64_t indexBytes = guestDiskIndexLimit;
    std::uint64_t memory = std::numeric_limits<std::uint64_t>::max();
};

// An entry's items (itself and its extents) and bytes in the index, as counted against the bounds.
inline std::size_t guestDiskEntryItems(const GuestDiskEntry& entry) {
    return 1 + entry.extents.size();
}
std::uint64_t guestDiskEntryBytes(std::string_view path, const GuestDiskEntry& entry);

// The encoding of one entry, appended to `out`.
void encodeGuestDiskEntry(std::string& out, std::string_view path, const GuestDiskEntry& entry);
// The encoding, handed to `sink` a mebibyte or so at a time, and whole.
void encodeGuestDiskIndex(const GuestDiskIndex& index, const std::function<void(std::string_view)>& sink);
std::string encodeGuestDiskIndex(const GuestDiskIndex& index);
// Nothing when the `length` bytes are not a well-formed index: a path that is unsafe, repeated or
// out of order, an entry whose folder is missing, extents other than holes outside [floor,
// ceiling) or that overlap, a time with a second or more in its nanoseconds, more than the bounds.
// An entry whose path or link target is longer than guestPathLimit (an earlier version wrote such
// entries) is skipped, with what is under it, and told in `overlong` with the extents it holds:
// they stay the current state's until a commit writes one without them.
struct GuestDiskOverlongEntries {
    std::size_t entries = 0;
    std::vector<GuestDiskExtent> extents;
};
// They are read a window at a time: `source` fills `into` with the `length` bytes at `offset` of
// the index (or throws), so that no whole copy of a long index is held.
using GuestDiskIndexSource = std::function<void(std::uint64_t offset, char* into, std::size_t length)>;
// An index kept in segments: where each starts in the index's bytes (the first at 0, in order),
// and, once decoded, the path of the first entry each holds ("" where that entry is overlong). An
// entry that runs past the start of a segment makes the index ill-formed: each holds whole entries.
struct GuestDiskIndexBoundaries {
    std::vector<std::uint64_t> starts;
    std::vector<std::string> firstPaths;
};
std::optional<GuestDiskIndex> decodeGuestDiskIndex(std::uint64_t length, const GuestDiskIndexSource& source,
                                                   std::uint64_t floor, std::uint64_t ceiling,
                                                   const GuestDiskBounds& bounds = {},
                                                   GuestDiskOverlongEntries* overlong = nullptr,
                                                   GuestDiskIndexBoundaries* boundaries = nullptr);

// What an index lists, counted without keeping any of it: what holding it would take, and what
// unpacking it takes of the host at the least, is known before it is read. Nothing when the
// entries' framing is not well formed; past the bound on entries and extents, the count so far,
// marked so.
struct GuestDiskIndexCount {
    std::size_t entries = 0;
    std::size_t extents = 0;
    std::uint64_t pathBytes = 0;  // and link targets
    std::size_t links = 0;
    std::size_t files = 0;
    // The bytes of the files' data, their holes left out.
    std::uint64_t dataBytes = 0;
    bool beyondItemLimit = false;
};
std::optional<GuestDiskIndexCount> countGuestDiskIndex(std::uint64_t length,
                                                       const GuestDiskIndexSource& source,
                                                       const GuestDiskBounds& bounds = {});
// The memory a decoded index of that count takes, about; an entry's share of it, so that a commit
// keeps the sum as a start will count it.
std::uint64_t guestDiskIndexMemory(const GuestDiskIndexCount& count);
std::uint64_t guestDiskEntryMemory(std::string_view path, const GuestDiskEntry& entry);

}  // namespace pelko::platform
