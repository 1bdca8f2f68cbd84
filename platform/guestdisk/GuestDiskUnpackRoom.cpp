// The room a start's unpacking takes of the host, against what the working copy's file system has
// free.
#include "platform/guestdisk/GuestDiskUnpackRoom.h"

#include "platform/guestdisk/GuestDiskText.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace pelko::platform {

namespace {

// What the unpacking leaves free at the least: a thirty-second of the file system, and no more
// than 256 MiB and 16384 files. A host whose disk an unpacking would leave nearly full fails in
// every program that writes (this one's own commits included), and the count of blocks is only
// about right: a large file takes blocks of the file system's own to map its data, a folder of
// many names more than one block. A small file system keeps as much of itself spare, a large one
// no more than a few seconds of writing. Reserved blocks (root's, on ext4) are not counted as
// free at all: f_bavail and f_favail leave them out.
constexpr std::uint64_t spareFraction = 32;
constexpr std::uint64_t mostSpareBytes = std::uint64_t(256) << 20;
constexpr std::uint64_t mostSpareFiles = 16384;

// Rounded down, unlike what the entries take: the room there is never said to be more than it is.
std::string roomText(std::uint64_t bytes) {
    if (bytes < (std::uint64_t(1) << 20))
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes >> 20) + " MiB";
}

// Whether `need` more leaves `spare` of `available`.
bool fits(std::uint64_t need, std::uint64_t available, std::uint64_t spare) {
    return need <= available && available - need >= spare;
}

}  // namespace

std::optional<GuestDiskHostRoom> GuestDiskHostRoom::of(int descriptor) {
    struct statvfs space {};
    if (::fstatvfs(descriptor, &space) != 0)
        return std::nullopt;
    GuestDiskHostRoom room;
    const std::uint64_t unit = space.f_frsize ? space.f_frsize : space.f_bsize;
    room.blockSize = unit;
    room.totalBytes = std::uint64_t(space.f_blocks) * unit;
    room.freeBytes = std::uint64_t(space.f_bavail) * unit;
    room.usedBytes = std::uint64_t(space.f_blocks - std::min(space.f_bfree, space.f_blocks)) * unit;
    if (space.f_files > 0) {
        room.totalFiles = space.f_files;
        room.freeFiles = space.f_favail;
        room.usedFiles = space.f_files - std::min(space.f_ffree, space.f_files);
    }
    return room;
}

void GuestDiskUnpackNeed::add(const GuestDiskEntry& entry) {
    if (entry.type != GuestDiskEntry::Type::file)
        return addFolderOrLink();
    std::uint64_t data = 0;
    for (const GuestDiskExtent& extent : entry.extents)
        if (!extent.hole())
            data += extent.length;
    addFile(data);
}

void GuestDiskUnpackNeed::addFolderOrLink() {
    ++m_made;
    take(m_blockSize);
}

void GuestDiskUnpackNeed::addFile(std::uint64_t dataBytes) {
    ++m_made;
    take(blocksOf(dataBytes) * m_blockSize);
}

void GuestDiskUnpackNeed::take(std::uint64_t bytes) {
    // Saturating: a crafted index only makes the need larger, never wraps it small.
    const auto added = std::int64_t(std::min<std::uint64_t>(bytes, INT64_MAX / 2));
    m_bytes = m_bytes > INT64_MAX / 2 - added ? INT64_MAX / 2 : m_bytes + added;
    ++m_files;
    m_mostBytes = std::max(m_mostBytes, std::uint64_t(std::max<std::int64_t>(m_bytes, 0)));
    m_mostFiles = std::max(m_mostFiles, std::uint64_t(std::max<std::int64_t>(m_files, 0)));
}

void GuestDiskUnpackNeed::remove(std::uint64_t bytesGivenBack) {
    ++m_removed;
    const auto given = std::int64_t(std::min<std::uint64_t>(bytesGivenBack, INT64_MAX / 2));
    m_bytes = m_bytes < INT64_MIN / 2 + given ? INT64_MIN / 2 : m_bytes - given;
    --m_files;
}

std::optional<VirtError> guestDiskUnpackRefusal(const GuestDiskUnpackNeed& need, const GuestDiskHostRoom& room,
                                                  const std::filesystem::path& disk,
                                                  const std::filesystem::path& workingCopy) {
    using guest_disk::sizeText;
    if (need.entries() == 0)
        return std::nullopt;
    const std::string listed = "list " + std::to_string(need.entries()) +
                               " entries to unpack into its working copy '" + workingCopy.string() + "'";
    const std::uint64_t spareBytes = std::min(room.totalBytes / spareFraction, mostSpareBytes);
    if (!fits(need.bytes(), room.freeBytes, spareBytes))
        return guestDiskError(disk, listed + ", which take about " + sizeText(need.bytes()) + " of space" +
                                        (need.givesBack() ? " beyond what the start removes there" : "") +
                                        ", more than the " + roomText(room.freeBytes) + " free there (" +
                                        roomText(spareBytes) +
                                        " of it kept spare): make room there to start it.");
    if (room.totalFiles) {
        const std::uint64_t spareFiles = std::min(*room.totalFiles / spareFraction, mostSpareFiles);
        if (!fits(need.files(), room.freeFiles, spareFiles))
            return guestDiskError(disk, listed + ", more than the " + std::to_string(room.freeFiles) +
                                            " more files its file system takes (" +
                                            std::to_string(spareFiles) +
                                            " of them kept spare): make room there to start it.");
    }
    return std::nullopt;
}

std::optional<VirtError> guestDiskUnpackRefusal(const GuestDiskIndexCount& count,
                                                const GuestDiskHostRoom& room,
                                                const std::filesystem::path& disk,
                                                const std::filesystem::path& workingCopy) {
    using guest_disk::sizeText;
    const std::string listed = "list " + std::to_string(count.entries) +
                               " entries to unpack into its working copy '" + workingCopy.string() + "'";
    // Only what any file system takes: an inode for each entry where inodes are counted, and the
    // files' data in whole blocks (folders and links may take none, and each file is rounded on
    // its own, so the data's total rounded once is the least it takes).
    const std::uint64_t unit = room.blockSize ? room.blockSize : 4096;
    const std::uint64_t dataBytes =
        count.dataBytes > UINT64_MAX - unit ? UINT64_MAX : (count.dataBytes + unit - 1) / unit * unit;
    const std::uint64_t mostBytes = room.freeBytes + room.usedBytes;
    if (dataBytes > mostBytes)
        return guestDiskError(disk, listed + ", whose files take at least " + sizeText(dataBytes) +
                                        " of space, more than its file system holds for them even with all "
                                        "that is in use there (" +
                                        roomText(mostBytes) +
                                        "): move the virtual machine to a larger volume to start it.");
    if (room.totalFiles && count.entries > room.freeFiles + room.usedFiles)
        return guestDiskError(
            disk, listed + ", more than the " + std::to_string(room.freeFiles + room.usedFiles) +
                      " files its file system holds even with all that are in use there: move the "
                      "virtual machine to a larger volume to start it.");
    return std::nullopt;
}

}  // namespace pelko::platform
