#pragma once
// The free blocks of the disk's region: everything the current state does not use. New bytes go
// only there, so the current state stays whole until the slot names the next one; what the next
// state no longer uses is handed back after that. Allocation runs on from where the last ended,
// so a commit's writes are one sequential run while the region has room.

#include "platform/guestdisk/GuestDiskStoreIndex.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pelko::platform {

class GuestDiskStoreSpace {
public:
    GuestDiskStoreSpace(std::uint64_t floor, std::uint64_t ceiling);

    // Marks the extent's blocks as used; false when any is outside the region or already used.
    // A hole takes none, and gives none back on release.
    bool take(const GuestDiskExtent& extent);
    // Extents holding `bytes` bytes, nothing when the region has not that much room.
    std::optional<std::vector<GuestDiskExtent>> allocate(std::uint64_t bytes);
    // One extent holding `bytes` bytes (more than 0), nothing when no free run is that long.
    std::optional<GuestDiskExtent> allocateRun(std::uint64_t bytes);
    void release(const GuestDiskExtent& extent);

    std::uint64_t freeBytes() const { return m_freeBytes; }
    // The longest free run: the longest index that can still be written.
    std::uint64_t longestRun() const { return m_lengths.empty() ? 0 : *m_lengths.rbegin(); }

private:
    void addRun(std::uint64_t start, std::uint64_t end);
    std::map<std::uint64_t, std::uint64_t>::iterator removeRun(
        std::map<std::uint64_t, std::uint64_t>::iterator run);

    std::uint64_t m_floor;
    std::uint64_t m_ceiling;
    std::map<std::uint64_t, std::uint64_t> m_free;  // start -> end
    std::multiset<std::uint64_t> m_lengths;         // of the runs in m_free
    std::uint64_t m_freeBytes = 0;
    std::uint64_t m_cursor = 0;
};

}  // namespace pelko::platform
