// A commit's index writer: the segments of the index that changed written anew into free blocks,
// cut at about the target, and the table of all of them.
#include "platform/guestdisk/GuestDiskStoreCommit.h"

#include <algorithm>

namespace pelko::platform {

using namespace guest_disk;

std::optional<std::pair<GuestDiskExtent, GuestDiskDigest>> GuestDiskStoreCommit::writeIndex(
    std::vector<GuestDiskIndexSegment>& segments, std::vector<GuestDiskExtent>& replaced) {
    GuestDiskIndex& index = m_state.index;
    const std::vector<GuestDiskIndexSegment>& current = m_state.segments;
    // The blocks this call took, given back when a part finds no run.
    std::vector<GuestDiskExtent> taken;
    const auto place = [&](std::string_view bytes) -> std::optional<GuestDiskExtent> {
        const auto run = m_state.space.allocateRun(bytes.size());
        if (!run)
            return std::nullopt;
        taken.push_back(*run);
        m_written.push_back(*run);
        m_progress();
        m_disk.write(run->offset, bytes);
        return run;
    };
    const auto bytesOf = [](GuestDiskIndex::const_iterator from, GuestDiskIndex::const_iterator to) {
        std::uint64_t bytes = 0;
        for (; from != to; ++from)
            bytes += guestDiskEntryBytes(from->first, from->second);
        return bytes;
    };
    // The entries [from, to) as segments of about the target each, none much under it.
    const auto writeRange = [&](GuestDiskIndex::const_iterator from, GuestDiskIndex::const_iterator to) {
        const std::uint64_t bytes = bytesOf(from, to);
        const std::uint64_t pieces = std::max<std::uint64_t>(1, bytes / guestDiskSegmentTarget);
        std::string out;
        std::string first;
        std::uint64_t done = 0;
        std::uint64_t piece = 1;
        for (auto at = from; at != to; ++at) {
            if (out.empty())
                first = at->first;
            const std::size_t before = out.size();
            encodeGuestDiskEntry(out, at->first, at->second);
            done += out.size() - before;
            if (done < bytes * piece / pieces && std::next(at) != to)
                continue;
            const auto extent = place(out);
            if (!extent)
                return false;
            segments.push_back({*extent, guestDiskSHA256(out.data(), out.size()), std::move(first)});
            out.clear();
            ++piece;
        }
        return true;
    };
    const auto undo = [&]() -> std::optional<std::pair<GuestDiskExtent, GuestDiskDigest>> {
        for (const GuestDiskExtent& extent : taken) {
            m_state.space.release(extent);
            m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
        }
        m_written.resize(m_written.size() - taken.size());
        segments.clear();
        replaced.clear();
        return std::nullopt;
    };
    if (!m_state.segmented || current.empty()) {
        if (!writeRange(index.begin(), index.end()))
            return undo();
        for (const GuestDiskIndexSegment& segment : current)
            replaced.push_back(segment.extent);
    } else {
        const auto startOf = [&](std::size_t i) {
            return i == 0 ? index.begin() : i == current.size() ? index.end() : index.lower_bound(current[i].first);
        };
        for (std::size_t i = 0; i < current.size();) {
            if (!m_touched.count(i)) {
                segments.push_back(current[i]);
                ++i;
                continue;
            }
            // The run of segments that changed, and while it holds under half the target, the
            // segment after it: segments stay near the target however many entries go.
            std::size_t end = i + 1;
            for (;;) {
                while (end < current.size() && m_touched.count(end))
                    ++end;
                if (end == current.size() || bytesOf(startOf(i), startOf(end)) >= guestDiskSegmentTarget / 2)
                    break;
                ++end;
            }
            if (!writeRange(startOf(i), startOf(end)))
                return undo();
            for (std::size_t k = i; k < end; ++k)
                replaced.push_back(current[k].extent);
            i = end;
        }
    }
    const std::string table = encodeGuestDiskSegmentTable(segments);
    const auto extent = place(table);
    if (!extent)
        return undo();
    return std::pair(*extent, guestDiskSHA256(table.data(), table.size()));
}
}  // namespace pelko::platform
