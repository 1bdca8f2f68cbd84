// Fixtures for bundle-moving tests: real files on the real file system, probed with stat and
// FIEMAP rather than trusted.
#include "kit/bundle/MachineBundleTestSupport.h"

#include "kit/bundle/BundleTestSupport.h"
#include "platform/guestdisk/GuestDiskStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace pelko::kit::testing {

namespace fs = std::filesystem;

// Must be given a `diskSize` of at least 8, since a smaller one makes the block empty and leaves a
// zero-length disk.
fs::path makeMachineBundle(const fs::path& folder, const std::string& fileName, const VMStoredConfig& config,
                           std::uint64_t diskSize) {
    const fs::path bundle = folder / fileName;
    fs::create_directories(bundle / "Snapshots");
    writeText(bundle / "config.json", config.encodeJSON());
    // The file name goes into the contents so that bundles with different names can be told apart
    // after a move or copy.
    writeText(bundle / "HardwareModel.bin", "hardware model of " + fileName);
    writeText(bundle / "MachineIdentifier.bin", "machine identifier of " + fileName);
    writeText(bundle / "AuxiliaryStorage.bin", std::string(64 << 10, 'a'));
    {
        std::ofstream disk(bundle / "disk.img", std::ios::binary);
        // Data at the start, the middle and the end; holes between.
        const std::string block(std::min<std::uint64_t>(1 << 20, diskSize / 8), 'd');
        // With the default 4 MiB, blocks of 512 KiB go to offsets 0, 2 MiB and 3.5 MiB; the last
        // one ends exactly at `diskSize` and so sets the file's length.
        for (const std::uint64_t offset : {std::uint64_t(0), diskSize / 2, diskSize - block.size()}) {
            disk.seekp(std::streamoff(offset));
            disk.write(block.data(), std::streamsize(block.size()));
        }
        // Flushing here brings a write error to light, which the stream's destructor would
        // swallow.
        if (!disk.flush())
            ADD_FAILURE() << "could not write the disk of " << bundle;
    }
    return bundle;
}

std::map<std::string, std::string> treeContents(const fs::path& folder) {
    // A sorted map makes two results comparable whatever order the directories were read in.
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        // symlink_status describes the link itself; a status that followed it would report the
        // target's type, and a link to a folder would look like a folder.
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status))
            contents[relative] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
        else if (fs::is_directory(status))
            contents[relative] = "<folder>";
        else if (fs::is_regular_file(status))
            contents[relative] = readText(entry.path());
        else
            contents[relative] = "<special file>";
    }
    return contents;
}

fs::path keptWorkingCopy(const fs::path& bundle) {
    const fs::path disk = bundle / "disk.img";
    // The store itself names the folder, so the copy lies where the store's own path rule puts it.
    const fs::path folder = platform::GuestDiskStore::workingFolder(disk);
    platform::GuestDiskStore(disk).checkOut(folder);
    return folder;
}

std::uint64_t allocatedBytes(const fs::path& file) {
    struct stat info {};
    // A failed stat marks the test as failed but does not leave the function; the zeroed struct
    // then yields 0.
    if (::stat(file.c_str(), &info) != 0)
        ADD_FAILURE() << "cannot stat " << file;
    // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 means 4096
    // bytes; holes add nothing.
    return std::uint64_t(info.st_blocks) * 512;
}

bool sharesExtents(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << file;
        return false;
    }
    ::fsync(fd);
    constexpr std::size_t count = 256;
    // The extent array follows the header in the same memory, so one buffer holds both; the vector
    // zeroes it, reserved fields included.
    std::vector<char> buffer(sizeof(fiemap) + count * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Data still waiting to be written may have no final place on disk, so the kernel is asked to
    // sync before mapping.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = count;
    // The result is kept so that the descriptor is closed on both paths.
    const bool mapped = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0;
    ::close(fd);
    if (!mapped) {
        ADD_FAILURE() << "FIEMAP failed on " << file;
        return false;
    }
    // The kernel fills in fm_mapped_extents; for a file without extents it is 0 and the answer is
    // false.
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i)
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)
            return true;
    return false;
}

}  // namespace pelko::kit::testing
