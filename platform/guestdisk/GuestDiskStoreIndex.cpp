// Encoding and checking the index.
#include "platform/guestdisk/GuestDiskStoreIndex.h"

#include "platform/files/SlashPath.h"
#include "platform/guestdisk/GuestDiskNumbers.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

namespace pelko::platform {

namespace {

// Reads fields in order, a window of the bytes at a time; any read past the end marks the whole
// decoding as failed.
class Reader {
public:
    Reader(std::uint64_t length, const GuestDiskIndexSource& source) : m_length(length), m_source(source) {}

    bool atEnd() const { return m_at == m_length; }
    std::uint64_t at() const { return m_at; }
    bool failed() const { return m_failed; }

    std::uint64_t number(int bytes) {
        if (!ensure(std::size_t(bytes)))
            return 0;
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | std::uint8_t(m_window[std::size_t(m_at++ - m_windowStart)]);
        return value;
    }

    // At most window bytes; valid until the next read.
    std::string_view text(std::uint64_t length) {
        if (length > window)
            m_failed = true;
        if (!ensure(std::size_t(std::min<std::uint64_t>(length, window))))
            return {};
        const std::string_view part(m_window.data() + (m_at - m_windowStart), std::size_t(length));
        m_at += length;
        return part;
    }

    void skip(std::uint64_t length) {
        if (m_failed || m_length - m_at < length)
            m_failed = true;
        else
            m_at += length;
    }

    // Longer than any text read: a path or a link's target.
    static constexpr std::size_t window = std::size_t(1) << 20;

private:
    bool ensure(std::size_t bytes) {
        if (m_failed || m_length - m_at < bytes) {
            m_failed = true;
            return false;
        }
        if (m_at + bytes > m_windowStart + m_window.size()) {
            m_windowStart = m_at;
            m_window.resize(std::size_t(std::min<std::uint64_t>(window, m_length - m_at)));
            m_source(m_at, m_window.data(), m_window.size());
        }
        return true;
    }

    std::uint64_t m_length;
    const GuestDiskIndexSource& m_source;
    std::uint64_t m_at = 0;
    std::uint64_t m_windowStart = 0;
    std::string m_window;
    bool m_failed = false;
};

constexpr std::uint32_t nanosecondsPerSecond = 1'000'000'000;

// One decoding of an index, with what is checked across its entries: their order, their
// folders, the bounds, the segments' starts, and that no two extents overlap.
class IndexDecoding {
public:
    IndexDecoding(std::uint64_t length, const GuestDiskIndexSource& source, std::uint64_t floor,
                  std::uint64_t ceiling, const GuestDiskBounds& bounds, GuestDiskIndexBoundaries* boundaries)
        : m_in(length, source),
          m_floor(floor),
          m_ceiling(ceiling),
          m_bounds(bounds),
          m_boundaries(boundaries) {}

    // The index, or nothing when it is ill-formed; what it skips as overlong told in `overlong`.
    std::optional<GuestDiskIndex> decode(GuestDiskOverlongEntries* overlong) {
        while (!m_in.atEnd()) {
            if (++m_items > m_bounds.items)
                return std::nullopt;
            bool firstOfSegment = false;
            if (m_boundaries && m_nextSegment < m_boundaries->starts.size() &&
                m_boundaries->starts[m_nextSegment] <= m_in.at()) {
                // A segment that starts within the last entry.
                if (m_boundaries->starts[m_nextSegment] < m_in.at())
                    return std::nullopt;
                firstOfSegment = true;
                ++m_nextSegment;
            }
            GuestDiskEntry entry;
            bool tooLong = false;
            if (!readEntry(entry, tooLong))
                return std::nullopt;
            if (firstOfSegment)
                m_boundaries->firstPaths.push_back(tooLong ? std::string() : m_path);
            if (tooLong) {
                if (overlong) {
                    ++overlong->entries;
                    overlong->extents.insert(overlong->extents.end(), entry.extents.begin(),
                                             entry.extents.end());
                }
                continue;
            }
            if (!follows(m_path))
                return std::nullopt;
            m_index.emplace_hint(m_index.end(), m_path, std::move(entry));
        }
        // Every segment holds an entry, from its start.
        if (m_boundaries && m_nextSegment != m_boundaries->starts.size())
            return std::nullopt;
        if (!takenApart())
            return std::nullopt;
        return std::move(m_index);
    }

private:
    // Reads the next entry into `entry`, its path into m_path; `tooLong` when its path or link
    // target is longer than any kept (not read then). False when it is ill-formed.
    bool readEntry(GuestDiskEntry& entry, bool& tooLong) {
        const char type = char(m_in.number(1));
        const std::uint64_t pathLength = m_in.number(4);
        tooLong = pathLength > guestPathLimit;
        m_path.clear();
        if (tooLong)
            m_in.skip(pathLength);
        else
            m_path.assign(m_in.text(pathLength));
        entry.mode = std::uint32_t(m_in.number(4)) & 07777;
        if (type == 'f') {
            entry.type = GuestDiskEntry::Type::file;
            if (!readFile(entry))
                return false;
        } else if (type == 'l') {
            entry.type = GuestDiskEntry::Type::link;
            const std::uint64_t targetLength = m_in.number(4);
            if (targetLength > guestPathLimit) {
                tooLong = true;
                m_in.skip(targetLength);
            } else {
                entry.target = std::string(m_in.text(targetLength));
            }
        } else if (type == 'd') {
            entry.type = GuestDiskEntry::Type::folder;
        } else {
            return false;
        }
        return !m_in.failed();
    }

    // A file's fields after its mode, and its extents.
    bool readFile(GuestDiskEntry& entry) {
        entry.modifiedSeconds = std::int64_t(m_in.number(8));
        entry.modifiedNanoseconds = std::uint32_t(m_in.number(4));
        entry.size = m_in.number(8);
        const auto digest = m_in.text(entry.digest.size());
        if (!m_in.failed())
            std::memcpy(entry.digest.data(), digest.data(), entry.digest.size());
        entry.stamp.inode = m_in.number(8);
        entry.stamp.changedSeconds = std::int64_t(m_in.number(8));
        entry.stamp.changedNanoseconds = std::uint32_t(m_in.number(4));
        // Both come from the file system's own times, which never count a whole second in
        // nanoseconds; setting such a time fails.
        if (entry.modifiedNanoseconds >= nanosecondsPerSecond ||
            entry.stamp.changedNanoseconds >= nanosecondsPerSecond)
            return false;
        const std::uint64_t count = m_in.number(4);
        if (count > m_bounds.items - m_items)
            return false;
        m_items += count;
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < count && !m_in.failed(); ++i) {
            GuestDiskExtent extent{m_in.number(8), m_in.number(8)};
            // The lengths are checked before they are added up or rounded, which could wrap; a
            // hole's too, though it takes no blocks: the file's size bounds it.
            if (extent.length == 0 || extent.length > entry.size - total)
                return false;
            // Made by setting a file's size, which no host takes past the largest offset.
            if (extent.hole() && entry.size > std::uint64_t(std::numeric_limits<off_t>::max()))
                return false;
            if (!extent.hole() && !take(extent))
                return false;
            total += extent.length;
            entry.extents.push_back(extent);
        }
        return total == entry.size;
    }

    // An extent's blocks, within [floor, ceiling), noted to be checked against every other's once
    // all are read. An extent that starts where the last one ended extends it.
    bool take(const GuestDiskExtent& extent) {
        if (extent.offset % GuestDiskStoreFile::block != 0 || extent.offset < m_floor ||
            extent.offset >= m_ceiling || extent.length > m_ceiling - extent.offset)
            return false;
        const std::uint64_t end = extent.offset + GuestDiskStoreFile::roundUp(extent.length);
        if (end > m_ceiling)
            return false;
        if (!m_taken.empty() && m_taken.back().second == extent.offset)
            m_taken.back().second = end;
        else
            m_taken.emplace_back(extent.offset, end);
        return true;
    }

    // Whether the entry at `path` may come next: a safe path, after the last entry's, in a folder
    // the index holds.
    bool follows(const std::string& path) {
        if (!isPlainRelativePath(path) || (!m_index.empty() && m_index.rbegin()->first >= path))
            return false;
        const auto slash = path.rfind('/');
        const std::string_view parent =
            slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
        if (!parent.empty() && parent != m_lastFolder) {
            const auto found = m_index.find(parent);
            if (found == m_index.end() || found->second.type != GuestDiskEntry::Type::folder)
                return false;
            m_lastFolder = parent;
        }
        return true;
    }

    // Whether no two runs of blocks overlap.
    bool takenApart() {
        // Mostly in order already: the commits write a folder's files one after another.
        if (!std::is_sorted(m_taken.begin(), m_taken.end()))
            std::sort(m_taken.begin(), m_taken.end());
        for (std::size_t i = 1; i < m_taken.size(); ++i)
            if (m_taken[i].first < m_taken[i - 1].second)
                return false;
        return true;
    }

    Reader m_in;
    std::uint64_t m_floor;
    std::uint64_t m_ceiling;
    const GuestDiskBounds& m_bounds;
    GuestDiskIndexBoundaries* m_boundaries;
    // The next segment whose first entry is still to come.
    std::size_t m_nextSegment = 0;
    GuestDiskIndex m_index;
    // Every extent's blocks, start and end, checked for overlaps once all are read; in blocks that
    // never move, so that a million of them are never held twice while growing. An extent that
    // starts where the last one ended extends it: the commits write a folder's files one after
    // another, so a million extents mostly make a few runs, and two runs overlap exactly when
    // extents of theirs do.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_taken;
    std::size_t m_items = 0;
    // Read into the same bytes each time; the index keeps its own copy.
    std::string m_path;
    // The folder that held the last entry: most entries lie in the same one as the entry before.
    std::string m_lastFolder;
};

}  // namespace

std::uint64_t guestDiskEntryBytes(std::string_view path, const GuestDiskEntry& entry) {
    std::uint64_t bytes = 1 + 4 + path.size() + 4;
    if (entry.type == GuestDiskEntry::Type::file)
        bytes += 8 + 4 + 8 + entry.digest.size() + 8 + 8 + 4 + 4 + 16 * entry.extents.size();
    else if (entry.type == GuestDiskEntry::Type::link)
        bytes += 4 + entry.target.size();
    return bytes;
}

void encodeGuestDiskEntry(std::string& out, std::string_view path, const GuestDiskEntry& entry) {
    out.push_back(char(entry.type));
    putNumber(out, path.size(), 4);
    out += path;
    putNumber(out, entry.mode & 07777, 4);
    if (entry.type == GuestDiskEntry::Type::file) {
        putNumber(out, std::uint64_t(entry.modifiedSeconds), 8);
        putNumber(out, entry.modifiedNanoseconds, 4);
        putNumber(out, entry.size, 8);
        out.append(reinterpret_cast<const char*>(entry.digest.data()), entry.digest.size());
        putNumber(out, entry.stamp.inode, 8);
        putNumber(out, std::uint64_t(entry.stamp.changedSeconds), 8);
        putNumber(out, entry.stamp.changedNanoseconds, 4);
        putNumber(out, entry.extents.size(), 4);
        for (const GuestDiskExtent& extent : entry.extents) {
            putNumber(out, extent.offset, 8);
            putNumber(out, extent.length, 8);
        }
    } else if (entry.type == GuestDiskEntry::Type::link) {
        putNumber(out, entry.target.size(), 4);
        out += entry.target;
    }
}

void encodeGuestDiskIndex(const GuestDiskIndex& index, const std::function<void(std::string_view)>& sink) {
    std::string out;
    const auto pass = [&] {
        sink(out);
        out.clear();
    };
    for (const auto& [path, entry] : index) {
        encodeGuestDiskEntry(out, path, entry);
        if (out.size() >= Reader::window)
            pass();
    }
    if (!out.empty())
        pass();
}

std::string encodeGuestDiskIndex(const GuestDiskIndex& index) {
    std::string bytes;
    encodeGuestDiskIndex(index, [&](std::string_view part) { bytes += part; });
    return bytes;
}

std::optional<GuestDiskIndexCount> countGuestDiskIndex(std::uint64_t length,
                                                       const GuestDiskIndexSource& source,
                                                       const GuestDiskBounds& bounds) {
    if (length > bounds.indexBytes)
        return std::nullopt;
    GuestDiskIndexCount count;
    Reader in(length, source);
    constexpr std::uint64_t fileFields = 8 + 4 + 8 + sizeof(GuestDiskDigest) + 8 + 8 + 4;
    const auto beyondItemLimit = [&] {
        count.beyondItemLimit = true;
        return count;
    };
    while (!in.atEnd() && !in.failed()) {
        if (++count.entries + count.extents > bounds.items)
            return beyondItemLimit();
        const char type = char(in.number(1));
        const std::uint64_t pathLength = in.number(4);
        in.skip(pathLength);
        count.pathBytes += pathLength;
        in.skip(4);
        if (type == 'f') {
            ++count.files;
            in.skip(fileFields);
            const std::uint64_t extents = in.number(4);
            if (extents > bounds.items - count.entries - count.extents)
                return beyondItemLimit();
            count.extents += std::size_t(extents);
            for (std::uint64_t i = 0; i < extents && !in.failed(); ++i) {
                const bool hole = in.number(8) == 0;
                const std::uint64_t bytes = in.number(8);
                // Saturating: a crafted length only makes the count larger, never wraps it small.
                if (!hole)
                    count.dataBytes =
                        bytes > UINT64_MAX - count.dataBytes ? UINT64_MAX : count.dataBytes + bytes;
            }
        } else if (type == 'l') {
            const std::uint64_t targetLength = in.number(4);
            in.skip(targetLength);
            count.pathBytes += targetLength;
            ++count.links;
        } else if (type != 'd') {
            return std::nullopt;
        }
    }
    if (in.failed())
        return std::nullopt;
    return count;
}

std::uint64_t guestDiskIndexMemory(const GuestDiskIndexCount& count) {
    // An entry's block with its path, rounded as the allocator rounds it (half its rounding on
    // average); a link's target in a block of its own; every extent, held once in the entry or
    // beside it and once while the decoder checks that none overlap.
    constexpr std::uint64_t rounding = 8;
    constexpr std::uint64_t linkTarget = sizeof(std::string) + 2 * sizeof(void*) + rounding;
    return count.entries * (GuestDiskIndex::memoryOf(0) + rounding) + count.pathBytes +
           count.links * linkTarget + count.extents * 2 * sizeof(GuestDiskExtent);
}

std::uint64_t guestDiskEntryMemory(std::string_view path, const GuestDiskEntry& entry) {
    const bool link = entry.type == GuestDiskEntry::Type::link;
    return guestDiskIndexMemory(
        {1, entry.extents.size(), path.size() + entry.target.size(), std::size_t(link ? 1 : 0)});
}

std::optional<GuestDiskIndex> decodeGuestDiskIndex(std::uint64_t length, const GuestDiskIndexSource& source,
                                                   std::uint64_t floor, std::uint64_t ceiling,
                                                   const GuestDiskBounds& bounds,
                                                   GuestDiskOverlongEntries* overlong,
                                                   GuestDiskIndexBoundaries* boundaries) {
    if (length > bounds.indexBytes)
        return std::nullopt;
    if (boundaries)
        boundaries->firstPaths.clear();
    IndexDecoding decoding(length, source, floor, ceiling, bounds, boundaries);
    return decoding.decode(overlong);
}

}  // namespace pelko::platform
