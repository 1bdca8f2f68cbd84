#pragma once
// Test helper: a small ext4 file system on a loop device, mounted in a temporary folder, with
// inodes of a chosen size: 128 bytes leave no room for a birth time, as on older volumes, and a
// freed inode number is handed out again at once, so a file system without birth times can be met
// for real. It needs root and mkfs.ext4; where it can't be made, reason() says why.

#include <filesystem>
#include <string>

namespace pelko::testing {

class LoopExt4Volume {
public:
    explicit LoopExt4Volume(int inodeBytes);
    ~LoopExt4Volume();
    LoopExt4Volume(const LoopExt4Volume&) = delete;
    LoopExt4Volume& operator=(const LoopExt4Volume&) = delete;

    bool isMounted() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    const std::filesystem::path& root() const { return m_mountPoint; }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_mountPoint;
    bool m_mounted = false;
    std::string m_reason;
};

}  // namespace pelko::testing
