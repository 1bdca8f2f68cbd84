#pragma once
// Test helper: a small tmpfs of a fixed size, mounted in a temporary folder, so that an operation
// can be run out of space for real (ENOSPC) part-way through. It needs root; where it can't be
// made, reason() says why.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::testing {

class SmallVolume {
public:
    // `files`: how many inodes it holds (none: tmpfs's own count).
    explicit SmallVolume(std::uint64_t bytes, std::optional<std::uint64_t> files = std::nullopt);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool isMounted() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    const std::filesystem::path& root() const { return m_mountPoint; }

private:
    std::filesystem::path m_mountPoint;
    bool m_mounted = false;
    std::string m_reason;
};

// Takes all the free space of the volume holding `folder` but `leave` bytes, in a file named
// `name` there.
void fillVolume(const std::filesystem::path& folder, std::uint64_t leave, const std::string& name = "filler");

}  // namespace pelko::testing
