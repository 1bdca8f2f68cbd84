#pragma once
// Whether the host has room for what a start is about to unpack into the working copy: a disk
// whose index states more entries or bytes than the working copy's file system has free is refused
// before anything is made, rather than filling the host's disk on the way.

#include "platform/guestdisk/GuestDiskEntry.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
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
    // What is in use by anyone: the most the working copy can hold now.
    std::uint64_t usedBytes = 0;
    std::uint64_t usedFiles = 0;

    // Of the file system that holds the open descriptor; nothing when the host does not say.
    static std::optional<GuestDiskHostRoom> of(int descriptor);
};

// What an unpacking takes of the host: an inode for each entry it makes, and blocks, less what it
// removes on the way. It removes before it makes: what the working copy holds and the disk does
// not goes first, and a file the disk holds otherwise goes just before its new copy is made, so
// what it takes at most is the highest of the running sums, step by step in that order.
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
    // An entry of the working copy the unpacking removes, with the bytes the host gives back for
    // it (a file's blocks when no other name keeps them, else none).
    void remove(std::uint64_t bytesGivenBack);

    // The entries it makes.
    std::uint64_t entries() const { return m_made; }
    // The most it takes at once: bytes, and inodes.
    std::uint64_t bytes() const { return m_mostBytes; }
    std::uint64_t files() const { return m_mostFiles; }
    // Whether anything the working copy holds is counted as given back.
    bool givesBack() const { return m_removed > 0; }

private:
    std::uint64_t blocksOf(std::uint64_t bytes) const { return (bytes + m_blockSize - 1) / m_blockSize; }
    void take(std::uint64_t bytes);

    std::uint64_t m_blockSize;
    std::uint64_t m_made = 0;
    std::uint64_t m_removed = 0;
    // Running sums, which what is removed first may take below nought.
    std::int64_t m_bytes = 0;
    std::int64_t m_files = 0;
    std::uint64_t m_mostBytes = 0;
    std::uint64_t m_mostFiles = 0;
};

// The error (its sentence) that refuses the start when the unpacking would leave less than a margin free (see
// the definition), naming the disk, the count and the room; nothing when there is room.
std::optional<VirtError> guestDiskUnpackRefusal(const GuestDiskUnpackNeed& need, const GuestDiskHostRoom& room,
                                                  const std::filesystem::path& disk,
                                                  const std::filesystem::path& workingCopy);

// As soon as the index is counted, before it is read: the error that refuses the start when what
// the index lists takes more than the working copy's file system could hold even if all it holds
// now were the working copy's (its inodes, and its blocks for the files' data); nothing when it
// might fit, which the check of the entries the working copy lacks then tells.
std::optional<VirtError> guestDiskUnpackRefusal(const GuestDiskIndexCount& count,
                                                const GuestDiskHostRoom& room,
                                                const std::filesystem::path& disk,
                                                const std::filesystem::path& workingCopy);

}  // namespace pelko::platform
