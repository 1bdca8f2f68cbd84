#pragma once
// Where a file holds data rather than holes, as SEEK_DATA and SEEK_HOLE tell it, so that a copy
// reads and writes only the data and leaves the holes holes.

#include <cstdint>
#include <optional>

namespace pelko::platform {

struct FileDataRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const FileDataRegion&) const = default;
};

// The first region of data of the open file within [from, end); nothing when only a hole is left
// there. A hole shorter than `shortestHole` between two regions is taken in as data (its zeros
// read as any data), so a file of many small holes costs few regions. A file system that tells
// no holes, or fails to, has data throughout.
std::optional<FileDataRegion> nextFileDataRegion(int fd, std::uint64_t from, std::uint64_t end,
                                                 std::uint64_t shortestHole = 0);

}  // namespace pelko::platform
