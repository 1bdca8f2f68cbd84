// Runs of free blocks, split on allocation and merged on release.
#include "platform/guestdisk/GuestDiskStoreSpace.h"

#include <algorithm>

namespace pelko::platform {

GuestDiskStoreSpace::GuestDiskStoreSpace(std::uint64_t floor, std::uint64_t ceiling)
    : m_floor(floor), m_ceiling(ceiling), m_cursor(floor) {
    if (ceiling > floor) {
        addRun(floor, ceiling);
        m_freeBytes = ceiling - floor;
    }
}

void GuestDiskStoreSpace::addRun(std::uint64_t start, std::uint64_t end) {
    m_free.emplace(start, end);
    m_lengths.insert(end - start);
}

std::map<std::uint64_t, std::uint64_t>::iterator GuestDiskStoreSpace::removeRun(
    std::map<std::uint64_t, std::uint64_t>::iterator run) {
    m_lengths.erase(m_lengths.find(run->second - run->first));
    return m_free.erase(run);
}

bool GuestDiskStoreSpace::take(const GuestDiskExtent& extent) {
    const std::uint64_t start = extent.offset;
    const std::uint64_t end = start + GuestDiskStoreFile::roundUp(extent.length);
    if (start == end || extent.hole())
        return true;
    auto run = m_free.upper_bound(start);
    if (run == m_free.begin())
        return false;
    --run;
    if (run->first > start || run->second < end)
        return false;
    const std::uint64_t runStart = run->first;
    const std::uint64_t runEnd = run->second;
    removeRun(run);
    if (runStart < start)
        addRun(runStart, start);
    if (end < runEnd)
        addRun(end, runEnd);
    m_freeBytes -= end - start;
    return true;
}

std::optional<std::vector<GuestDiskExtent>> GuestDiskStoreSpace::allocate(std::uint64_t bytes) {
    std::vector<GuestDiskExtent> extents;
    if (bytes == 0)
        return extents;
    if (GuestDiskStoreFile::roundUp(bytes) > m_freeBytes)
        return std::nullopt;
    std::uint64_t left = bytes;
    while (left > 0) {
        // The run holding the cursor or the first after it, else the first of all.
        auto run = m_free.upper_bound(m_cursor);
        if (run != m_free.begin() && std::prev(run)->second > m_cursor)
            --run;
        if (run == m_free.end())
            run = m_free.begin();
        const std::uint64_t start = std::max(run->first, std::min(m_cursor, run->second));
        const std::uint64_t room = run->second - start;
        if (room == 0) {
            m_cursor = m_floor;
            continue;
        }
        const std::uint64_t length = std::min(left, room);
        const GuestDiskExtent extent{start, length};
        take(extent);
        extents.push_back(extent);
        left -= length;
        m_cursor = start + GuestDiskStoreFile::roundUp(length);
        if (m_cursor >= m_ceiling)
            m_cursor = m_floor;
    }
    return extents;
}

std::optional<GuestDiskExtent> GuestDiskStoreSpace::allocateRun(std::uint64_t bytes) {
    const std::uint64_t blocks = GuestDiskStoreFile::roundUp(bytes);
    for (const auto& [start, end] : m_free) {
        if (end - start >= blocks) {
            const GuestDiskExtent extent{start, bytes};
            take(extent);
            return extent;
        }
    }
    return std::nullopt;
}

void GuestDiskStoreSpace::release(const GuestDiskExtent& extent) {
    std::uint64_t start = extent.offset;
    std::uint64_t end = start + GuestDiskStoreFile::roundUp(extent.length);
    if (start == end || extent.hole())
        return;
    m_freeBytes += end - start;
    auto next = m_free.lower_bound(start);
    if (next != m_free.end() && next->first == end) {
        end = next->second;
        next = removeRun(next);
    }
    if (next != m_free.begin()) {
        auto previous = std::prev(next);
        if (previous->second == start) {
            start = previous->first;
            removeRun(previous);
        }
    }
    addRun(start, end);
}

}  // namespace pelko::platform
