#pragma once
// The disk's current state as read from it, internal to the store: the index, the blocks it takes
// and its segments, and what it holds as counted against the bounds. The store keeps one, which
// its starts and commits bring up to date.

#include "platform/guestdisk/GuestDiskIndexSegments.h"
#include "platform/guestdisk/GuestDiskStoreSpace.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::platform {

struct GuestDiskState {
    // Called at each step of a long piece of work, as GuestDiskStore::Progress.
    using Progress = std::function<void()>;

    std::optional<std::pair<GuestDiskSlot, int>> current{};
    GuestDiskIndex index{};
    GuestDiskStoreSpace space;
    // The index's blocks: its segments' table, or the whole index as earlier builds wrote it.
    GuestDiskExtent indexExtent{};
    // A version-1 tree that is still the current state.
    bool legacy = false;
    // The blocks of entries the index holds and no reader keeps (paths longer than any kept, which
    // an earlier version wrote): the current state's until a commit writes one without them.
    std::vector<GuestDiskExtent> overlongExtents{};
    // What the index holds, as counted against the bounds.
    std::size_t items = 0;
    std::uint64_t indexBytes = 0;
    std::uint64_t memory = 0;
    // The index's segments, each with the first entry it holds, when the disk's index is kept in
    // segments that a commit may keep: not for an index as earlier builds wrote it, nor one that
    // holds entries no reader keeps, which a commit writes anew whole.
    std::vector<GuestDiskIndexSegment> segments{};
    bool segmented = false;

    // The index changed outside a commit (the stamps of a start's copies, the modes it put back):
    // no segment as written holds what it does now, and the next commit writes every one anew.
    void changedOutsideCommits() { segmented = false; }

    // The entry at `path` added to what the index holds as counted, or taken away from it.
    void count(std::string_view path, const GuestDiskEntry& entry);
    void uncount(std::string_view path, const GuestDiskEntry& entry);

    // Throws VirtError (invalidDiskImage) when the disk's current state is damaged, or states more
    // than a bound lets an index hold (a sentence of that bound's own). A step of `progress` for
    // each window of the index read and each entry taken: a million entries take seconds. Throws
    // VirtError before the index is decoded when holding it would take more than `memory`, the
    // machine's; `counted`, when given, is told what the index lists then too, and may throw.
    using Counted = std::function<void(const GuestDiskIndexCount&)>;
    static std::unique_ptr<GuestDiskState> load(const GuestDiskStoreFile& disk, const GuestDiskBounds& bounds,
                                                const Progress& progress = {},
                                                std::optional<std::uint64_t> memory = std::nullopt,
                                                const Counted& counted = {});
};

}  // namespace pelko::platform
