#pragma once
// Whether the host has room for what a start is about to unpack into the working copy: a disk
// whose index states more entries or bytes than the working copy's file system has free is refused
// before anything is made, rather than filling the host's disk on the way.

#include "platform/guestdisk/GuestDiskEntry.h"
#include "platform/virt/VirtError.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace pelko::platform {

// The free room of a file system, as statvfs tells it to this user.
struct GuestDiskHostRoom {
    std::uint64_t blockSize = 4096;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    // Nothing where the file system counts no inodes (btrfs, for one, makes them as it goes).
    std::optional<std::uint64_t> totalFiles;
    std::uint64_t freeFiles = 0;

    // Of the file system that holds the open descriptor; nothing when the host does not say.
    static std::optional<GuestDiskHostRoom> of(int descriptor);
};

// What an unpacking takes of the host: an inode for each entry it makes, and blocks.
class GuestDiskUnpackNeed {
public:
    explicit GuestDiskUnpackNeed(std::uint64_t blockSize) : m_blockSize(blockSize ? blockSize : 4096) {}

    // An entry the working copy lacks: a folder takes a block, a link one too (a long target takes
    // one on most file systems, and links are few), a file its data rounded up to whole blocks
    // (its holes take none).
    void add(const GuestDiskEntry& entry);
    // The same for an entry known by its kind and, a file, the bytes of its data.
    void addFolderOrLink();
    void addFile(std::uint64_t dataBytes);

    std::uint64_t entries() const { return m_entries; }
    std::uint64_t bytes() const { return m_bytes; }

private:
    std::uint64_t blocksOf(std::uint64_t bytes) const { return (bytes + m_blockSize - 1) / m_blockSize; }

    std::uint64_t m_blockSize;
    std::uint64_t m_entries = 0;
    std::uint64_t m_bytes = 0;
};

// The error (its sentence) that refuses the start when the unpacking would leave less than a margin free (see
// the definition), naming the disk, the count and the room; nothing when there is room.
std::optional<VirtError> guestDiskUnpackRefusal(const GuestDiskUnpackNeed& need, const GuestDiskHostRoom& room,
                                                  const std::filesystem::path& disk,
                                                  const std::filesystem::path& workingCopy);

}  // namespace pelko::platform
