// Copying bytes between files, and only the data between a file's holes.
#include "platform/files/DataCopy.h"

#include "platform/files/FileDataRegion.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace pelko::platform {

namespace {

std::string sentence(DataCopyError::Side side, int error) {
    return std::string(side == DataCopyError::Side::read ? "cannot read: " : "cannot write: ") +
           std::strerror(error);
}

// Progress lives in `done` and each pwrite names its own offset, so a short write resumes where it
// stopped and the descriptor's file position is neither used nor moved.
void writeAllAt(int to, std::string_view bytes, std::uint64_t at) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put = ::pwrite(to, bytes.data() + done, bytes.size() - done, off_t(at + done));
        if (put < 0 && errno == EINTR)
            continue;
        // A pwrite that returns 0 sets no errno and would keep this loop running forever, so
        // ENOSPC is reported in its place.
        if (put <= 0)
            throw DataCopyError(DataCopyError::Side::write, put < 0 ? errno : ENOSPC);
        done += std::size_t(put);
    }
}

}  // namespace

DataCopyError::DataCopyError(Side side, int error)
    : std::runtime_error(sentence(side, error)), m_side(side), m_error(error) {}

std::uint64_t copyDataRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset,
                            std::uint64_t length, std::span<char> buffer, const DataCopied& copied) {
    std::uint64_t done = 0;
    while (done < length) {
        // With a 64 KiB buffer, 1 MiB + 10 bytes take sixteen full slices and one of 10. An empty
        // buffer would ask for 0 bytes, which looks like the source's end below.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), length - done));
        const ssize_t got = ::pread(from, buffer.data(), want, off_t(fromOffset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw DataCopyError(DataCopyError::Side::read, errno);
        if (got == 0)
            break;
        const std::string_view slice(buffer.data(), std::size_t(got));
        writeAllAt(to, slice, toOffset + done);
        // `slice` points into `buffer`, which the next pread overwrites, so a callback that keeps
        // the bytes must copy them.
        if (copied)
            copied(slice, fromOffset + done);
        done += std::uint64_t(got);
    }
    return done;
}

bool copyDataRegions(int from, std::uint64_t start, std::uint64_t end, int to, std::uint64_t toStart,
                     std::span<char> buffer) {
    std::uint64_t at = start;
    while (const auto region = nextFileDataRegion(from, at, end)) {
        const std::uint64_t length = region->end - region->start;
        // For `start` 2 MiB and `toStart` 0, a region from 3 to 5 MiB lands at 1 to 3 MiB.
        if (copyDataRange(from, region->start, to, toStart + (region->start - start), length, buffer) <
            length)
            return false;
        at = region->end;
    }
    return true;
}

}  // namespace pelko::platform
