// Loading the disk's current state, every size and count it states checked before it is read.
#include "platform/guestdisk/GuestDiskState.h"

#include "platform/guestdisk/GuestDiskHashing.h"
#include "platform/guestdisk/GuestDiskNumbers.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/text/TerminalText.h"

#include <QString>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace pelko::platform {

using namespace guest_disk;

std::unique_ptr<GuestDiskState> GuestDiskState::load(const GuestDiskStoreFile& disk,
                                                     const GuestDiskBounds& bounds, const Progress& progress,
                                                     std::optional<std::uint64_t> memory,
                                                     const Counted& counted) {
    const auto step = [&] {
        if (progress)
            progress();
    };
    auto state = std::make_unique<GuestDiskState>(
        GuestDiskState{.current = disk.current(),
                       .space = GuestDiskStoreSpace(disk.floor(), disk.hasRoom() ? disk.ceiling() : 0)});
    if (!state->current)
        return state;
    const GuestDiskSlot& slot = state->current->first;
    const auto damaged = [&] { return guestDiskError(disk.path(), "are damaged."); };
    // What no index may be, whoever wrote it: said as such, not as damage.
    const auto tooLong = [&](std::uint64_t bytes) {
        return guestDiskError(disk.path(), "are listed in an index of " + std::to_string(bytes) +
                                               " bytes, more than the " + std::to_string(bounds.indexBytes) +
                                               " an index may take.");
    };
    const auto tooMany = [&] {
        return guestDiskError(disk.path(), "list more than " + std::to_string(bounds.items) +
                                               " entries and extents, more than an index may hold.");
    };
    state->indexExtent = {slot.offset, slot.length};
    // Checked before anything is read or kept for it: no length beyond what the region and the
    // file's data hold.
    if (slot.offset % GuestDiskStoreFile::block != 0 || slot.length > disk.ceiling() - disk.floor() ||
        !disk.holdsData(slot.offset, slot.length) || !state->space.take(state->indexExtent))
        throw damaged();
    if (slot.version == 1) {
        state->legacy = true;
        return state;
    }
    // The index itself as earlier builds wrote it, or the table of its segments.
    std::uint64_t length = slot.length;
    GuestDiskIndexSource source = [&](std::uint64_t offset, char* into, std::size_t part) {
        step();
        disk.read(slot.offset + offset, into, part);
    };
    const auto hashed = [&](std::uint64_t bytes, const GuestDiskIndexSource& from) {
        const Hasher hasher = newHasher();
        std::vector<char> window(std::size_t(std::min<std::uint64_t>(bytes, kChunk)));
        for (std::uint64_t at = 0; at < bytes;) {
            const std::size_t part = std::size_t(std::min<std::uint64_t>(window.size(), bytes - at));
            from(at, window.data(), part);
            EVP_DigestUpdate(hasher.get(), window.data(), part);
            at += part;
        }
        return digestOf(hasher);
    };
    std::vector<GuestDiskIndexSegment> segments;
    std::optional<GuestDiskIndexBoundaries> boundaries;
    if (slot.length >= guestDiskSegmentTableMagic.size() &&
        disk.read(slot.offset, guestDiskSegmentTableMagic.size()) == guestDiskSegmentTableMagic) {
        // Checked before it is read whole: no longer than a table of the most segments.
        if (slot.length > guestDiskSegmentTableBytes(guestDiskSegmentLimit)) {
            const std::string head = disk.read(slot.offset, guestDiskSegmentTableMagic.size() + 4);
            if (const std::uint64_t listed = number(head, guestDiskSegmentTableMagic.size(), 4);
                listed > guestDiskSegmentLimit &&
                slot.length == guestDiskSegmentTableBytes(std::size_t(listed)))
                throw guestDiskError(disk.path(), "are listed in an index of " + std::to_string(listed) +
                                                      " segments, more than the " +
                                                      std::to_string(guestDiskSegmentLimit) +
                                                      " an index may be kept in.");
            throw damaged();
        }
        const std::string table = disk.read(slot.offset, slot.length);
        auto listed = guestDiskSHA256(table.data(), table.size()) == slot.digest
                          ? decodeGuestDiskSegmentTable(table)
                          : std::nullopt;
        if (!listed)
            throw damaged();
        segments = std::move(*listed);
        // The whole index's length as the table states it, for the sentence of its bound.
        std::uint64_t stated = 0;
        for (const GuestDiskIndexSegment& segment : segments)
            stated =
                segment.extent.length > UINT64_MAX - stated ? UINT64_MAX : stated + segment.extent.length;
        // Each segment within the region, in data the file holds, apart from the table, from every
        // other segment and (as the files are taken below) from every file's bytes; all of them
        // within the index's bound.
        length = 0;
        for (const GuestDiskIndexSegment& segment : segments) {
            const GuestDiskExtent& extent = segment.extent;
            if (extent.offset % GuestDiskStoreFile::block != 0 || extent.offset < disk.floor() ||
                extent.offset >= disk.ceiling() || extent.length > disk.ceiling() - extent.offset ||
                GuestDiskStoreFile::roundUp(extent.length) > disk.ceiling() - extent.offset)
                throw damaged();
            if (extent.length > bounds.indexBytes - length)
                throw tooLong(stated);
            if (!disk.holdsData(extent.offset, extent.length) || !state->space.take(extent))
                throw damaged();
            length += extent.length;
        }
        for (const GuestDiskIndexSegment& segment : segments) {
            const GuestDiskIndexSource one = [&](std::uint64_t offset, char* into, std::size_t part) {
                step();
                disk.read(segment.extent.offset + offset, into, part);
            };
            if (hashed(segment.extent.length, one) != segment.digest)
                throw damaged();
        }
        source = guestDiskSegmentSource(segments, [&](std::uint64_t offset, char* into, std::size_t part) {
            step();
            disk.read(offset, into, part);
        });
        boundaries.emplace();
        boundaries->starts = guestDiskSegmentStarts(segments);
    } else {
        if (slot.length > bounds.indexBytes)
            throw tooLong(slot.length);
        // Read twice, a window at a time, rather than held whole beside what it decodes to: once
        // for its digest, once to decode.
        if (hashed(slot.length, source) != slot.digest)
            throw damaged();
    }
    if (memory || counted) {
        const auto count = countGuestDiskIndex(length, source, bounds);
        if (!count)
            throw damaged();
        if (count->beyondItemLimit)
            throw tooMany();
        // Files' data lies in the region without overlaps: more of it than the region holds is
        // damage, not a need of room.
        if (count->dataBytes > disk.ceiling() - disk.floor())
            throw damaged();
        if (const std::uint64_t needed = guestDiskIndexMemory(*count); memory && needed > *memory)
            throw guestDiskError(disk.path(), "list " + std::to_string(count->entries) +
                                                  " entries, which take about " + sizeText(needed) +
                                                  " of memory to hold, more than the virtual machine's " +
                                                  sizeText(*memory) + ": give it more memory to start it.");
        if (counted)
            counted(*count);
    }
    GuestDiskOverlongEntries overlong;
    auto index = decodeGuestDiskIndex(length, source, disk.floor(), disk.ceiling(), bounds, &overlong,
                                      boundaries ? &*boundaries : nullptr);
    if (!index) {
        // Not counted before: a bound passed is told as such all the same.
        if (!memory && !counted)
            if (const auto count = countGuestDiskIndex(length, source, bounds);
                count && count->beyondItemLimit)
                throw tooMany();
        throw damaged();
    }
    if (boundaries && overlong.entries == 0) {
        for (std::size_t i = 0; i < segments.size(); ++i)
            segments[i].first = std::move(boundaries->firstPaths[i]);
        state->segments = std::move(segments);
        state->segmented = true;
    }
    state->index = std::move(*index);
    for (const auto& [path, entry] : state->index) {
        step();
        for (const GuestDiskExtent& extent : entry.extents)
            if (!state->space.take(extent))
                throw damaged();
        state->count(path, entry);
    }
    for (const GuestDiskExtent& extent : overlong.extents)
        if (!state->space.take(extent))
            throw damaged();
    if (overlong.entries > 0)
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The guest's files in the disk image '" + disk.path().string() + "' hold " +
            std::to_string(overlong.entries) +
            " entries whose path or link target is longer than any kept; they are left out."));
    state->overlongExtents = std::move(overlong.extents);
    return state;
}

void GuestDiskState::count(std::string_view path, const GuestDiskEntry& entry) {
    items += guestDiskEntryItems(entry);
    indexBytes += guestDiskEntryBytes(path, entry);
    memory += guestDiskEntryMemory(path, entry);
}

void GuestDiskState::uncount(std::string_view path, const GuestDiskEntry& entry) {
    items -= guestDiskEntryItems(entry);
    indexBytes -= guestDiskEntryBytes(path, entry);
    memory -= guestDiskEntryMemory(path, entry);
}

}  // namespace pelko::platform
