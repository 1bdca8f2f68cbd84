#pragma once
// What the store's loading, unpacking and commits share, internal to the store: the current state
// as read from the disk, and how a working copy's entry is compared with its record.

#include "platform/guestdisk/GuestDiskIndexSegments.h"
#include "platform/guestdisk/GuestDiskStore.h"

#include <QLoggingCategory>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::platform {

Q_DECLARE_LOGGING_CATEGORY(guestDiskLog)

struct GuestDiskStore::State {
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
    static std::unique_ptr<State> load(const GuestDiskStoreFile& disk, const GuestDiskBounds& bounds,
                                       const GuestDiskStore::Progress& progress = {},
                                       std::optional<std::uint64_t> memory = std::nullopt,
                                       const Counted& counted = {});
};

namespace guest_disk {

constexpr std::size_t kChunk = 1 << 20;

// A size in KiB or MiB for a sentence, rounded up: what something takes is never said to be less
// than it is.
std::string sizeText(std::uint64_t bytes);

using Hasher = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
Hasher newHasher();
GuestDiskDigest digestOf(const Hasher& hasher);
// Feeds a hole to a file's digest as GuestDiskStore.h defines it: a marker and its length, never
// its zeros, so that checking a hole costs the same whatever its length.
void hashHole(const Hasher& hasher, std::uint64_t length);

GuestDiskEntry::Type typeOf(mode_t mode);
// Folders, files and links: what the disk holds of a guest's tree.
bool isKept(mode_t mode);
GuestDiskStamp stampOf(const struct stat& status);

// What is kept of an entry of the working copy while a start goes through a whole tree of them:
// what tells whether it is as its record says, and no more.
struct EntryStatus {
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t modifiedSeconds = 0;
    std::uint64_t size = 0;
    // What its blocks take of the host.
    std::uint64_t allocatedBytes = 0;
    std::uint32_t changedNanoseconds = 0;
    std::uint32_t modifiedNanoseconds = 0;
    std::uint32_t mode = 0;  // type and permission bits
    std::uint32_t links = 0;

    explicit EntryStatus(const struct stat& status);
    GuestDiskStamp stamp() const { return {inode, changedSeconds, changedNanoseconds}; }
};

// The file in the working copy is as its entry's bytes were written.
bool matches(const GuestDiskEntry& entry, const EntryStatus& status);
std::string childPath(const std::string& folder, std::string_view name);

}  // namespace guest_disk

}  // namespace pelko::platform
