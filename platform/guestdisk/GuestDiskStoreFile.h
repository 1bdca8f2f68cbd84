#pragma once
// The disk file as the guest's file store sees it: the region where its records lie, the two
// slots at the end that name the current state, and reads, writes and flushes that report a
// failure as a VirtError naming the disk.

#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskDigest.h"
#include "platform/guestdisk/GuestDiskFault.h"
#include "platform/virt/VirtError.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::platform {

VirtError guestDiskError(const std::filesystem::path& disk, const std::string& what);

// What a slot names: a version-1 slot a whole tree, a version-2 slot an index.
struct GuestDiskSlot {
    std::uint32_t version = 0;
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    GuestDiskDigest digest{};

    bool operator==(const GuestDiskSlot&) const = default;
};

class GuestDiskStoreFile {
public:
    // The version a commit writes in the slots; a slot of a later one is not taken.
    static constexpr std::uint32_t formatVersion = 2;
    static constexpr std::uint64_t block = 4096;
    static constexpr std::size_t slotSize = 100;
    // Generations count commits from 1 and none reaches this one (a commit every microsecond would
    // take a hundred thousand years), so a slot stating 0 or more is damage, and a commit that would
    // pass it fails rather than start the count again below the current state.
    static constexpr std::uint64_t lastGeneration = std::uint64_t(1) << 62;

    // Throws VirtError when the file cannot be opened. `fault`: a test's seam (none: the host's
    // calls as they are).
    GuestDiskStoreFile(const std::filesystem::path& path, int flags, GuestDiskFault fault = {});

    const std::filesystem::path& path() const { return m_path; }
    int fd() const { return m_fd.get(); }
    std::uint64_t slotOffset(int index) const { return m_end - block * std::uint64_t(2 - index); }
    // The region between the disk's middle and the slots.
    std::uint64_t floor() const { return (m_end / 2 + block - 1) / block * block; }
    std::uint64_t ceiling() const { return slotOffset(0); }
    bool hasRoom() const { return m_end >= 4 * block && floor() < ceiling(); }

    // Whether the file really holds data all through the range, no hole in it: a slot may state
    // an index of any length, but what was written is there, and a sparse disk file's holes hold
    // nothing to read.
    bool holdsData(std::uint64_t offset, std::uint64_t length) const;

    // What a read or a write of the disk that failed with `error` throws; a read that met the
    // file's end first gives 0.
    VirtError unreadable(int error) const;
    VirtError unwritable(int error) const;

    std::string read(std::uint64_t offset, std::uint64_t length) const;
    void read(std::uint64_t offset, char* into, std::size_t length) const;
    void write(std::uint64_t offset, std::string_view bytes) const;
    void flush() const;
    // Gives the blocks back to the host's file system; the disk's size stays.
    void discard(std::uint64_t offset, std::uint64_t length) const;

    // The valid slot with the highest generation and its index, if either slot is valid. Throws
    // VirtError (invalidDiskImage) when a valid slot states a generation no commit gives.
    std::optional<std::pair<GuestDiskSlot, int>> current() const;
    // Writes the slot that is not current (one small write) and flushes.
    void switchTo(const GuestDiskSlot& slot, std::optional<int> currentIndex) const;

    // 0, or the error the seam fails this call with.
    int fault(GuestDiskCall call) const { return m_fault ? m_fault(call) : 0; }

    static std::uint64_t roundUp(std::uint64_t value) { return (value + block - 1) / block * block; }

private:
    void writeBytes(std::uint64_t offset, std::string_view bytes) const;

    std::filesystem::path m_path;
    GuestDiskFault m_fault;
    UniqueFd m_fd;
    std::uint64_t m_end = 0;
};

}  // namespace pelko::platform
