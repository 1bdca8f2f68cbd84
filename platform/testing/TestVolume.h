#pragma once
// Test helper: a small file system of its own, mounted in a temporary folder, so that what
// depends on the file system (running out of space or of inodes, birth times, cloning) is met for
// real where /tmp does otherwise. It needs root, and a loop device's kind its mkfs; where it can't
// be made, reason() says why. A loop device's image is sparse and takes only what is written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::testing {

class TestVolume {
public:
    struct Kind {
        // "tmpfs", or the file system made on a loop device ("ext4", "xfs").
        std::string fileSystem;
        std::uint64_t bytes = 0;
        // A tmpfs: how many inodes it holds (none: tmpfs's own count).
        std::optional<std::uint64_t> files = std::nullopt;
        // A loop device: what mkfs is given before the image, and the package mkfs comes from.
        std::string mkfsOptions = {};
        std::string package = {};
    };
    // Runs out of space, or of inodes, part-way through an operation (ENOSPC).
    static Kind tmpfs(std::uint64_t bytes, std::optional<std::uint64_t> files = std::nullopt);
    // ext4 with inodes of mkfs's size, or of `inodeBytes`: 128 leave no room for a birth time, as
    // on older volumes, and a freed inode number is handed out again at once.
    static Kind ext4(std::uint64_t bytes, std::optional<int> inodeBytes = std::nullopt);
    // XFS, which clones, where /tmp is ext4; room for a helper copy of a debug build, whose programs
    // keep their debug information (some 300 MiB with the sanitizers).
    static Kind copyOnWrite();

    explicit TestVolume(const Kind& kind);
    ~TestVolume();
    TestVolume(const TestVolume&) = delete;
    TestVolume& operator=(const TestVolume&) = delete;

    bool isMounted() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    const std::filesystem::path& root() const { return m_mountPoint; }

private:
    void mountLoopDevice(const Kind& kind);

    std::filesystem::path m_folder;
    std::filesystem::path m_mountPoint;
    bool m_loopDevice = false;
    bool m_mounted = false;
    std::string m_reason;
};

// Takes all the free space of the volume holding `folder` but `leave` bytes, in a file named
// `name` there.
void fillVolume(const std::filesystem::path& folder, std::uint64_t leave, const std::string& name = "filler");

}  // namespace pelko::testing
