// Regions of data between a file's holes.
#include "platform/files/FileDataRegion.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelko::platform {

namespace {

// Where the next data (SEEK_DATA) or hole (SEEK_HOLE) at or after `at` begins, within [at, end].
// When the file system cannot tell, everything counts as data: the reader then meets what is
// there, zeros or the file's end.
std::uint64_t seek(int fd, std::uint64_t at, int whence, std::uint64_t end) {
    const off_t found = ::lseek(fd, off_t(at), whence);
    if (found >= 0)
        return std::clamp(std::uint64_t(found), at, end);
    // ENXIO for SEEK_DATA: nothing but a hole (or the file's end) after `at`.
    if (whence == SEEK_DATA)
        return errno == ENXIO ? end : at;
    return end;
}

}  // namespace

std::optional<FileDataRegion> nextFileDataRegion(int fd, std::uint64_t from, std::uint64_t end,
                                                 std::uint64_t shortestHole) {
    if (from >= end)
        return std::nullopt;
    const std::uint64_t start = seek(fd, from, SEEK_DATA, end);
    if (start >= end)
        return std::nullopt;
    // At least a byte, however the file changes meanwhile, so that a caller always moves on.
    std::uint64_t stop = std::max(start + 1, seek(fd, start, SEEK_HOLE, end));
    while (stop < end) {
        const std::uint64_t next = seek(fd, stop, SEEK_DATA, end);
        if (next >= end || next - stop >= shortestHole)
            break;
        const std::uint64_t after = seek(fd, next, SEEK_HOLE, end);
        if (after <= stop)
            break;
        stop = after;
    }
    return FileDataRegion{start, stop};
}

}  // namespace pelko::platform
