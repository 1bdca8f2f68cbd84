#pragma once
// The index of a guest's disk kept in segments, each in blocks of its own, named by a table that
// the slot names (see GuestDiskStore.h): a commit writes anew only the segments whose entries
// changed, and the table, so that one edited file among a million costs a segment, not the index.

#include "platform/guestdisk/GuestDiskExtents.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

struct GuestDiskIndexSegment {
    // Where its bytes lie in the disk, and how many (more than 0).
    GuestDiskExtent extent;
    GuestDiskDigest digest{};
    // The path of the first entry it holds; the segment holds every entry from there to the next
    // segment's first (the first segment: from the index's start).
    std::string first;
};

// The table's first bytes, which no index starts with (an entry starts with its type).
constexpr std::string_view guestDiskSegmentTableMagic = "PKVMSEGS";
// What a commit makes a segment hold, about: large enough that a million entries take a few
// hundred, small enough that writing one costs little beside a file's bytes.
constexpr std::uint64_t guestDiskSegmentTarget = std::uint64_t(256) << 10;
// The most segments a table lists. A commit keeps every segment at half the target or more (but
// the last), so an index at its bound takes a few thousand.
constexpr std::size_t guestDiskSegmentLimit = std::size_t(1) << 20;

constexpr std::uint64_t guestDiskSegmentTableBytes(std::size_t segments) {
    return guestDiskSegmentTableMagic.size() + 4 + 48 * std::uint64_t(segments);
}

std::string encodeGuestDiskSegmentTable(const std::vector<GuestDiskIndexSegment>& segments);
// Nothing when the bytes are no table: another length than its count states, more segments than the
// limit, a segment of no bytes. Where the segments lie is the caller's to check. The segments come
// without their first paths, which their entries tell.
std::optional<std::vector<GuestDiskIndexSegment>> decodeGuestDiskSegmentTable(std::string_view bytes);

// The segments' bytes, one after another, read as one index through `read` (offset in the disk).
// The source keeps a reference to `segments`, which must outlive it.
GuestDiskIndexSource guestDiskSegmentSource(const std::vector<GuestDiskIndexSegment>& segments,
                                            std::function<void(std::uint64_t, char*, std::size_t)> read);

// Where each segment starts in the index's bytes.
std::vector<std::uint64_t> guestDiskSegmentStarts(const std::vector<GuestDiskIndexSegment>& segments);

// The segment that holds, or would hold, the entry at `path`: the last whose first path is not
// after it (the first segment when none).
std::size_t guestDiskSegmentOf(const std::vector<GuestDiskIndexSegment>& segments, std::string_view path);

}  // namespace pelko::platform
