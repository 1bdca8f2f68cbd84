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

namespace {

// The SHA-256 of the `bytes` bytes `from` reads, a window at a time.
GuestDiskDigest digestOfWindows(std::uint64_t bytes, const GuestDiskIndexSource& from) {
    const Hasher hasher = newHasher();
    std::vector<char> window(std::size_t(std::min<std::uint64_t>(bytes, kChunk)));
    for (std::uint64_t at = 0; at < bytes;) {
        const std::size_t part = std::size_t(std::min<std::uint64_t>(window.size(), bytes - at));
        from(at, window.data(), part);
        EVP_DigestUpdate(hasher.get(), window.data(), part);
        at += part;
    }
    return digestOf(hasher);
}

// One load of the current state's index into `state`: every size and count that the slot, the
// table and the index state is checked against the region, the bounds and the digests before it
// is read or anything is kept for it. Each window read, and each entry taken, is a step of progress.
class IndexLoad {
public:
    IndexLoad(const GuestDiskStoreFile& disk, const GuestDiskBounds& bounds,
              const GuestDiskState::Progress& progress, GuestDiskState& state)
        : m_disk(disk),
          m_bounds(bounds),
          m_progress(progress),
          m_state(state),
          m_slot(state.current->first),
          m_length(m_slot.length),
          m_source([this](std::uint64_t offset, char* into, std::size_t part) {
              step();
              m_disk.read(m_slot.offset + offset, into, part);
          }) {}
    IndexLoad(const IndexLoad&) = delete;
    IndexLoad& operator=(const IndexLoad&) = delete;

    // The blocks the slot names, checked before anything is read or kept for them: no length
    // beyond what the region and the file's data hold.
    void takeSlotBlocks() {
        m_state.indexExtent = {m_slot.offset, m_slot.length};
        if (m_slot.offset % GuestDiskStoreFile::block != 0 ||
            m_slot.length > m_disk.ceiling() - m_disk.floor() ||
            !m_disk.holdsData(m_slot.offset, m_slot.length) || !m_state.space.take(m_state.indexExtent))
            throw damaged();
    }

    // The index itself as earlier builds wrote it, or the table of its segments: checked whole.
    void check() {
        if (m_slot.length >= guestDiskSegmentTableMagic.size() &&
            m_disk.read(m_slot.offset, guestDiskSegmentTableMagic.size()) == guestDiskSegmentTableMagic)
            checkSegments();
        else
            checkWholeIndex();
    }

    // What the index lists, counted before it is decoded: refused past the bound on items, past
    // the region, or past `memory`; then told to `counted`.
    void count(std::optional<std::uint64_t> memory, const GuestDiskState::Counted& counted) const {
        const auto count = countGuestDiskIndex(m_length, m_source, m_bounds);
        if (!count)
            throw damaged();
        if (count->beyondItemLimit)
            throw tooMany();
        // Files' data lies in the region without overlaps: more of it than the region holds is
        // damage, not a need of room.
        if (count->dataBytes > m_disk.ceiling() - m_disk.floor())
            throw damaged();
        if (const std::uint64_t needed = guestDiskIndexMemory(*count); memory && needed > *memory)
            throw guestDiskError(m_disk.path(), "list " + std::to_string(count->entries) +
                                                    " entries, which take about " + sizeText(needed) +
                                                    " of memory to hold, more than the virtual machine's " +
                                                    sizeText(*memory) + ": give it more memory to start it.");
        if (counted)
            counted(*count);
    }

    // The index decoded into the state, with the blocks of every entry taken. `countedBefore`:
    // count() ran, so that a bound passed was told as such already.
    void decode(bool countedBefore) {
        GuestDiskOverlongEntries overlong;
        auto index = decodeGuestDiskIndex(m_length, m_source, m_disk.floor(), m_disk.ceiling(), m_bounds,
                                          &overlong, m_boundaries ? &*m_boundaries : nullptr);
        if (!index) {
            // Not counted before: a bound passed is told as such all the same.
            if (!countedBefore)
                if (const auto count = countGuestDiskIndex(m_length, m_source, m_bounds);
                    count && count->beyondItemLimit)
                    throw tooMany();
            throw damaged();
        }
        if (m_boundaries && overlong.entries == 0) {
            for (std::size_t i = 0; i < m_segments.size(); ++i)
                m_segments[i].first = std::move(m_boundaries->firstPaths[i]);
            m_state.segments = std::move(m_segments);
            m_state.segmented = true;
        }
        m_state.index = std::move(*index);
        takeEntries(overlong);
    }

private:
    void step() const {
        if (m_progress)
            m_progress();
    }

    VirtError damaged() const { return guestDiskError(m_disk.path(), "are damaged."); }
    // What no index may be, whoever wrote it: said as such, not as damage.
    VirtError tooLong(std::uint64_t bytes) const {
        return guestDiskError(m_disk.path(), "are listed in an index of " + std::to_string(bytes) +
                                                 " bytes, more than the " +
                                                 std::to_string(m_bounds.indexBytes) + " an index may take.");
    }
    VirtError tooMany() const {
        return guestDiskError(m_disk.path(), "list more than " + std::to_string(m_bounds.items) +
                                                 " entries and extents, more than an index may hold.");
    }

    void checkWholeIndex() const {
        if (m_slot.length > m_bounds.indexBytes)
            throw tooLong(m_slot.length);
        // Read twice, a window at a time, rather than held whole beside what it decodes to: once
        // for its digest, once to decode.
        if (digestOfWindows(m_slot.length, m_source) != m_slot.digest)
            throw damaged();
    }

    void checkSegments() {
        readSegmentTable();
        takeSegmentBlocks();
        for (const GuestDiskIndexSegment& segment : m_segments) {
            const GuestDiskIndexSource one = [&](std::uint64_t offset, char* into, std::size_t part) {
                step();
                m_disk.read(segment.extent.offset + offset, into, part);
            };
            if (digestOfWindows(segment.extent.length, one) != segment.digest)
                throw damaged();
        }
        m_source =
            guestDiskSegmentSource(m_segments, [this](std::uint64_t offset, char* into, std::size_t part) {
                step();
                m_disk.read(offset, into, part);
            });
        m_boundaries.emplace();
        m_boundaries->starts = guestDiskSegmentStarts(m_segments);
    }

    // Checked before it is read whole: no longer than a table of the most segments.
    void readSegmentTable() {
        if (m_slot.length > guestDiskSegmentTableBytes(guestDiskSegmentLimit)) {
            const std::string head = m_disk.read(m_slot.offset, guestDiskSegmentTableMagic.size() + 4);
            if (const std::uint64_t listed = number(head, guestDiskSegmentTableMagic.size(), 4);
                listed > guestDiskSegmentLimit &&
                m_slot.length == guestDiskSegmentTableBytes(std::size_t(listed)))
                throw guestDiskError(m_disk.path(), "are listed in an index of " + std::to_string(listed) +
                                                        " segments, more than the " +
                                                        std::to_string(guestDiskSegmentLimit) +
                                                        " an index may be kept in.");
            throw damaged();
        }
        const std::string table = m_disk.read(m_slot.offset, m_slot.length);
        auto listed = guestDiskSHA256(table.data(), table.size()) == m_slot.digest
                          ? decodeGuestDiskSegmentTable(table)
                          : std::nullopt;
        if (!listed)
            throw damaged();
        m_segments = std::move(*listed);
    }

    // Each segment within the region, in data the file holds, apart from the table, from every
    // other segment and (as the files are taken later) from every file's bytes; all of them
    // within the index's bound.
    void takeSegmentBlocks() {
        // The whole index's length as the table states it, for the sentence of its bound.
        std::uint64_t stated = 0;
        for (const GuestDiskIndexSegment& segment : m_segments)
            stated =
                segment.extent.length > UINT64_MAX - stated ? UINT64_MAX : stated + segment.extent.length;
        m_length = 0;
        for (const GuestDiskIndexSegment& segment : m_segments) {
            const GuestDiskExtent& extent = segment.extent;
            if (extent.offset % GuestDiskStoreFile::block != 0 || extent.offset < m_disk.floor() ||
                extent.offset >= m_disk.ceiling() || extent.length > m_disk.ceiling() - extent.offset ||
                GuestDiskStoreFile::roundUp(extent.length) > m_disk.ceiling() - extent.offset)
                throw damaged();
            if (extent.length > m_bounds.indexBytes - m_length)
                throw tooLong(stated);
            if (!m_disk.holdsData(extent.offset, extent.length) || !m_state.space.take(extent))
                throw damaged();
            m_length += extent.length;
        }
    }

    // The blocks of every entry, and of those no reader keeps, taken apart from each other.
    void takeEntries(GuestDiskOverlongEntries& overlong) {
        for (const auto& [path, entry] : m_state.index) {
            step();
            for (const GuestDiskExtent& extent : entry.extents)
                if (!m_state.space.take(extent))
                    throw damaged();
            m_state.count(path, entry);
        }
        for (const GuestDiskExtent& extent : overlong.extents)
            if (!m_state.space.take(extent))
                throw damaged();
        if (overlong.entries > 0)
            qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
                "The guest's files in the disk image '" + m_disk.path().string() + "' hold " +
                std::to_string(overlong.entries) +
                " entries whose path or link target is longer than any kept; they are left out."));
        m_state.overlongExtents = std::move(overlong.extents);
    }

    const GuestDiskStoreFile& m_disk;
    const GuestDiskBounds& m_bounds;
    const GuestDiskState::Progress& m_progress;
    GuestDiskState& m_state;
    const GuestDiskSlot& m_slot;
    // The index's bytes: the slot's, or its segments' one after another, read through m_source.
    std::uint64_t m_length;
    GuestDiskIndexSource m_source;
    std::vector<GuestDiskIndexSegment> m_segments;
    std::optional<GuestDiskIndexBoundaries> m_boundaries;
};

}  // namespace

std::unique_ptr<GuestDiskState> GuestDiskState::load(const GuestDiskStoreFile& disk,
                                                     const GuestDiskBounds& bounds, const Progress& progress,
                                                     std::optional<std::uint64_t> memory,
                                                     const Counted& counted) {
    auto state = std::make_unique<GuestDiskState>(
        GuestDiskState{.current = disk.current(),
                       .space = GuestDiskStoreSpace(disk.floor(), disk.hasRoom() ? disk.ceiling() : 0)});
    if (!state->current)
        return state;
    IndexLoad indexLoad(disk, bounds, progress, *state);
    indexLoad.takeSlotBlocks();
    if (state->current->first.version == 1) {
        state->legacy = true;
        return state;
    }
    indexLoad.check();
    if (memory || counted)
        indexLoad.count(memory, counted);
    indexLoad.decode(memory || counted);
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
