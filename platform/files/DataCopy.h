#pragma once
// The one loop that copies bytes from one file to another with pread and pwrite: a slice at a time
// through the caller's buffer, EINTR retried, short reads and writes carried on, and a failure told
// by the side that failed and its error number, so that each caller words it as its own. A copy
// that keeps holes walks the source's data regions (FileDataRegion) and copies only those.

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace pelko::platform {

class DataCopyError : public std::runtime_error {
public:
    enum class Side { read, write };

    DataCopyError(Side side, int error);

    Side side() const { return m_side; }
    int error() const { return m_error; }

private:
    Side m_side;
    int m_error;
};

// Told of each slice once it is written: its bytes and where in the source they lay.
using DataCopied = std::function<void(std::string_view bytes, std::uint64_t at)>;

// Copies `length` bytes of `from` at `fromOffset` to `to` at `toOffset`, in slices of at most
// `buffer.size()` bytes (not empty). Returns how many were copied: fewer than `length` only when
// the source ended first (a file that shrank meanwhile). Throws DataCopyError; a write that takes
// nothing fails with ENOSPC.
std::uint64_t copyDataRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset,
                            std::uint64_t length, std::span<char> buffer, const DataCopied& copied = {});

// Copies the data of [start, end) of `from` to `to`, a byte at `at` landing at `toStart + (at -
// start)`; the holes between are never written, so they stay holes of a target the caller sizes.
// False when the source ended inside a region of its data (it shrank meanwhile). Throws
// DataCopyError.
bool copyDataRegions(int from, std::uint64_t start, std::uint64_t end, int to, std::uint64_t toStart,
                     std::span<char> buffer);

}  // namespace pelko::platform
