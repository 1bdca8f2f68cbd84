// Encoding and checking the index.
#include "platform/guestdisk/GuestDiskStoreIndex.h"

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

}  // namespace

bool isSafeGuestPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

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
    // The next segment whose first entry is still to come.
    std::size_t nextSegment = 0;
    if (boundaries)
        boundaries->firstPaths.clear();
    GuestDiskIndex index;
    // Every extent's blocks, start and end, checked for overlaps once all are read; in blocks that
    // never move, so that a million of them are never held twice while growing. An extent that
    // starts where the last one ended extends it: the commits write a folder's files one after
    // another, so a million extents mostly make a few runs, and two runs overlap exactly when
    // extents of theirs do.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> taken;
    std::size_t items = 0;
    // Read into the same bytes each time; the index keeps its own copy.
    std::string path;
    // The folder that held the last entry: most entries lie in the same one as the entry before.
    std::string lastFolder;
    Reader in(length, source);
    while (!in.atEnd()) {
        if (++items > bounds.items)
            return std::nullopt;
        bool firstOfSegment = false;
        if (boundaries && nextSegment < boundaries->starts.size() && boundaries->starts[nextSegment] <= in.at()) {
            // A segment that starts within the last entry.
            if (boundaries->starts[nextSegment] < in.at())
                return std::nullopt;
            firstOfSegment = true;
            ++nextSegment;
        }
        GuestDiskEntry entry;
        const char type = char(in.number(1));
        const std::uint64_t pathLength = in.number(4);
        bool tooLong = pathLength > guestPathLimit;
        path.clear();
        if (tooLong)
            in.skip(pathLength);
        else
            path.assign(in.text(pathLength));
        entry.mode = std::uint32_t(in.number(4)) & 07777;
        if (type == 'f') {
            entry.type = GuestDiskEntry::Type::file;
            entry.modifiedSeconds = std::int64_t(in.number(8));
            entry.modifiedNanoseconds = std::uint32_t(in.number(4));
            entry.size = in.number(8);
            const auto digest = in.text(entry.digest.size());
            if (!in.failed())
                std::memcpy(entry.digest.data(), digest.data(), entry.digest.size());
            entry.stamp.inode = in.number(8);
            entry.stamp.changedSeconds = std::int64_t(in.number(8));
            entry.stamp.changedNanoseconds = std::uint32_t(in.number(4));
            // Both come from the file system's own times, which never count a whole second in
            // nanoseconds; setting such a time fails.
            if (entry.modifiedNanoseconds >= nanosecondsPerSecond ||
                entry.stamp.changedNanoseconds >= nanosecondsPerSecond)
                return std::nullopt;
            const std::uint64_t count = in.number(4);
            if (count > bounds.items - items)
                return std::nullopt;
            items += count;
            std::uint64_t total = 0;
            for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
                GuestDiskExtent extent{in.number(8), in.number(8)};
                // The lengths are checked before they are added up or rounded, which could wrap; a
                // hole's too, though it takes no blocks: the file's size bounds it.
                if (extent.length == 0 || extent.length > entry.size - total)
                    return std::nullopt;
                // Made by setting a file's size, which no host takes past the largest offset.
                if (extent.hole() && entry.size > std::uint64_t(std::numeric_limits<off_t>::max()))
                    return std::nullopt;
                if (!extent.hole()) {
                    if (extent.offset % GuestDiskStoreFile::block != 0 || extent.offset < floor ||
                        extent.offset >= ceiling || extent.length > ceiling - extent.offset)
                        return std::nullopt;
                    const std::uint64_t end = extent.offset + GuestDiskStoreFile::roundUp(extent.length);
                    if (end > ceiling)
                        return std::nullopt;
                    if (!taken.empty() && taken.back().second == extent.offset)
                        taken.back().second = end;
                    else
                        taken.emplace_back(extent.offset, end);
                }
                total += extent.length;
                entry.extents.push_back(extent);
            }
            if (total != entry.size)
                return std::nullopt;
        } else if (type == 'l') {
            entry.type = GuestDiskEntry::Type::link;
            const std::uint64_t targetLength = in.number(4);
            if (targetLength > guestPathLimit) {
                tooLong = true;
                in.skip(targetLength);
            } else {
                entry.target = std::string(in.text(targetLength));
            }
        } else if (type == 'd') {
            entry.type = GuestDiskEntry::Type::folder;
        } else {
            return std::nullopt;
        }
        if (in.failed())
            return std::nullopt;
        if (firstOfSegment)
            boundaries->firstPaths.push_back(tooLong ? std::string() : path);
        if (tooLong) {
            if (overlong) {
                ++overlong->entries;
                overlong->extents.insert(overlong->extents.end(), entry.extents.begin(), entry.extents.end());
            }
            continue;
        }
        if (!isSafeGuestPath(path) || (!index.empty() && index.rbegin()->first >= path))
            return std::nullopt;
        const auto slash = path.rfind('/');
        const std::string_view parent =
            slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
        if (!parent.empty() && parent != lastFolder) {
            const auto found = index.find(parent);
            if (found == index.end() || found->second.type != GuestDiskEntry::Type::folder)
                return std::nullopt;
            lastFolder = parent;
        }
        index.emplace_hint(index.end(), path, std::move(entry));
    }
    // Every segment holds an entry, from its start.
    if (boundaries && nextSegment != boundaries->starts.size())
        return std::nullopt;
    // Mostly in order already: the commits write a folder's files one after another.
    if (!std::is_sorted(taken.begin(), taken.end()))
        std::sort(taken.begin(), taken.end());
    for (std::size_t i = 1; i < taken.size(); ++i)
        if (taken[i].first < taken[i - 1].second)
            return std::nullopt;
    return index;
}

}  // namespace pelko::platform
