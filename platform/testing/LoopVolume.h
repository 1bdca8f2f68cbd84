#pragma once
// Test helper: a small file system on a loop device, mounted in a temporary folder, so that a road
// that depends on what the file system does (cloning, birth times) can be met for real where /tmp
// does otherwise. It needs root and the file system's mkfs; where it can't be made, reason() says
// why. The image is sparse and takes only what is written.

#include <filesystem>
#include <string>

namespace pelko::testing {

class LoopVolume {
public:
    struct Kind {
        std::string mkfs;     // "mkfs.xfs"
        std::string package;  // where mkfs comes from, for the reason
        std::string options;  // given to mkfs before the image
        std::string size;     // as truncate takes it: "1G"
    };
    explicit LoopVolume(const Kind& kind);
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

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
