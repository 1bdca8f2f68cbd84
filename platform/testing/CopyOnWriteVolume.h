#pragma once
// Test helper: a small XFS filesystem on a loop device, mounted in a temporary
// folder, so that the cloning road can be tested where /tmp is ext4. It needs
// root and mkfs.xfs; where it can't be made, reason() says why.

#include <filesystem>
#include <string>

namespace pelko::testing {

class CopyOnWriteVolume {
public:
    CopyOnWriteVolume();
    ~CopyOnWriteVolume();
    CopyOnWriteVolume(const CopyOnWriteVolume&) = delete;
    CopyOnWriteVolume& operator=(const CopyOnWriteVolume&) = delete;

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
