// The segments' table and reading the segments as one index.
#include "platform/guestdisk/GuestDiskIndexSegments.h"

#include "platform/guestdisk/GuestDiskNumbers.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace pelko::platform {

// Packs the list of index segments into a table and back, and maps positions in the index's bytes
// to places on the disk. Encoder and decoder share one layout: magic, count, then a fixed-size
// record for each segment. The order of the list is the order of the index's bytes, so the starts
// are running sums of the lengths, and the source uses them to split one read across segments.
std::string encodeGuestDiskSegmentTable(const std::vector<GuestDiskIndexSegment>& segments) {
    std::string out(guestDiskSegmentTableMagic);
    putNumber(out, segments.size(), 4);
    for (const GuestDiskIndexSegment& segment : segments) {
        putNumber(out, segment.extent.offset, 8);
        putNumber(out, segment.extent.length, 8);
        out.append(reinterpret_cast<const char*>(segment.digest.data()), segment.digest.size());
    }
    return out;
}

std::optional<std::vector<GuestDiskIndexSegment>> decodeGuestDiskSegmentTable(std::string_view bytes) {
    const std::size_t head = guestDiskSegmentTableMagic.size() + 4;
    if (bytes.size() < head || bytes.substr(0, guestDiskSegmentTableMagic.size()) != guestDiskSegmentTableMagic)
        return std::nullopt;
    const std::uint64_t count = number(bytes, guestDiskSegmentTableMagic.size(), 4);
    // The count is checked before anything is allocated for it; two segments need exactly 8 + 4 +
    // 96 = 108 bytes.
    if (count > guestDiskSegmentLimit || bytes.size() != guestDiskSegmentTableBytes(std::size_t(count)))
        return std::nullopt;
    std::vector<GuestDiskIndexSegment> segments;
    segments.resize(std::size_t(count));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // A record is the offset at 0, the length at 8 and the digest from 16, so record 1 begins
        // at byte 60.
        const std::size_t at = head + 48 * i;
        segments[i].extent = {number(bytes, at, 8), number(bytes, at + 8, 8)};
        if (segments[i].extent.length == 0)
            return std::nullopt;
        std::memcpy(segments[i].digest.data(), bytes.data() + at + 16, segments[i].digest.size());
    }
    return segments;
}

std::vector<std::uint64_t> guestDiskSegmentStarts(const std::vector<GuestDiskIndexSegment>& segments) {
    std::vector<std::uint64_t> starts;
    starts.reserve(segments.size());
    std::uint64_t at = 0;
    for (const GuestDiskIndexSegment& segment : segments) {
        starts.push_back(at);
        at += segment.extent.length;
    }
    return starts;
}

GuestDiskIndexSource guestDiskSegmentSource(const std::vector<GuestDiskIndexSegment>& segments,
                                            std::function<void(std::uint64_t, char*, std::size_t)> read) {
    auto starts = std::make_shared<std::vector<std::uint64_t>>(guestDiskSegmentStarts(segments));
    // The starts are computed once and shared by copies of the source, so the segments' lengths
    // must not change while it is in use.
    return [&segments, starts, read = std::move(read)](std::uint64_t offset, char* into, std::size_t length) {
        // The segment holding `offset`, then on through the next ones.
        std::size_t i = std::size_t(std::upper_bound(starts->begin(), starts->end(), offset) - starts->begin());
        // With starts 0, 100 and 150, offset 100 finds 2 and steps back to segment 1.
        i = i == 0 ? 0 : i - 1;
        while (length > 0 && i < segments.size()) {
            const std::uint64_t within = offset - (*starts)[i];
            const std::uint64_t part = std::min<std::uint64_t>(length, segments[i].extent.length - within);
            read(segments[i].extent.offset + within, into, std::size_t(part));
            into += part;
            offset += part;
            length -= std::size_t(part);
            ++i;
        }
    };
}

std::size_t guestDiskSegmentOf(const std::vector<GuestDiskIndexSegment>& segments, std::string_view path) {
    // The search needs the first paths filled in and ascending; with firsts "a", "f" and "m", path
    // "g" stops at "m" and gives 1.
    const auto after = std::upper_bound(segments.begin(), segments.end(), path,
                                        [](std::string_view p, const GuestDiskIndexSegment& segment) {
                                            return p < segment.first;
                                        });
    return after == segments.begin() ? 0 : std::size_t(after - segments.begin()) - 1;
}

}  // namespace pelko::platform
