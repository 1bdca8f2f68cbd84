#include "platform/files/FileCopier.h"

#include "platform/files/DataCopy.h"
#include "platform/files/FileDataRegion.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
    throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

struct OpenedPair {
    UniqueFd source;
    UniqueFd destination;
    struct stat sourceStat;
};

OpenedPair openPair(const fs::path& from, const fs::path& to) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0)
        fail("cannot open the source", from, to, errno);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0)
        fail("cannot read the source", from, to, errno);
    UniqueFd destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (destination.get() < 0)
        fail("cannot create the destination", from, to, errno);
    return {std::move(source), std::move(destination), info};
}

// Starts writing the destination to the disk behind the copy, so that the flush a synced copy ends
// with finds little left: copying and writing overlap instead of adding up. Once a window has been
// started, the copy waits for the window before it, so only about two windows of a large image are
// dirty or in flight at once instead of all of it meeting the kernel's dirty limits in one lump.
// Its calls are hints: a write that fails is reported by the flush.
class WriteBehind {
public:
    static constexpr off_t window = 16 << 20;

    explicit WriteBehind(int fd) : m_fd(fd) {}

    // The destination now holds [start, end).
    void copied(off_t start, off_t end) {
        if (m_pendingBytes == 0)
            m_pendingStart = start;
        m_pendingBytes += end - start;
        if (m_pendingBytes < window)
            return;
        ::sync_file_range(m_fd, m_pendingStart, end - m_pendingStart, SYNC_FILE_RANGE_WRITE);
        if (m_startedEnd > m_startedStart)
            ::sync_file_range(
                m_fd, m_startedStart, m_startedEnd - m_startedStart,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        m_startedStart = m_pendingStart;
        m_startedEnd = end;
        m_pendingBytes = 0;
    }

private:
    int m_fd;
    off_t m_pendingStart = 0;
    off_t m_pendingBytes = 0;
    off_t m_startedStart = 0;
    off_t m_startedEnd = 0;
};

struct CopyEnds {
    int in;
    int out;
    const fs::path& from;
    const fs::path& to;
    WriteBehind* writeBehind;  // null where the copy is not flushed
};

// Copies [offset, end) of the source with read and write, the writes told to the write-behind.
void copyByReading(const CopyEnds& ends, off_t offset, off_t end) {
    std::array<char, 1 << 16> buffer;
    DataCopied copied;
    if (ends.writeBehind)
        copied = [&](std::string_view bytes, std::uint64_t at) {
            ends.writeBehind->copied(off_t(at), off_t(at + bytes.size()));
        };
    try {
        copyDataRange(ends.in, std::uint64_t(offset), ends.out, std::uint64_t(offset),
                      std::uint64_t(end - offset), buffer, copied);
    } catch (const DataCopyError& error) {
        fail(error.side() == DataCopyError::Side::read ? "cannot read the source" : "cannot copy the data",
             ends.from, ends.to, error.error());
    }
}

// Copies [offset, end) of the source with copy_file_range, falling back to
// read/write where the kernel refuses between these filesystems.
void copyRange(const CopyEnds& ends, off_t offset, off_t end) {
    const off_t piece = ends.writeBehind ? WriteBehind::window : off_t(1) << 30;
    while (offset < end) {
        off_t inOffset = offset;
        off_t outOffset = offset;
        const auto wanted = static_cast<size_t>(std::min<off_t>(end - offset, piece));
        const ssize_t copied = ::copy_file_range(ends.in, &inOffset, ends.out, &outOffset, wanted, 0);
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            copyByReading(ends, offset, end);
            return;
        }
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot copy the data", ends.from, ends.to, errno);
        }
        if (copied == 0)
            break;  // the source shrank while we copied
        if (ends.writeBehind)
            ends.writeBehind->copied(offset, offset + copied);
        offset += copied;
    }
}

// Only the data between the source's holes is copied; the holes stay holes.
void copyWithHoles(const CopyEnds& ends, off_t size) {
    std::uint64_t at = 0;
    while (const auto region = nextFileDataRegion(ends.in, at, std::uint64_t(size))) {
        copyRange(ends, off_t(region->start), off_t(region->end));
        at = region->end;
    }
    // The logical size, holes at the end included.
    if (::ftruncate(ends.out, size) != 0)
        fail("cannot size the destination", ends.from, ends.to, errno);
}

void copyRegularFile(const fs::path& from, const fs::path& to) {
    auto pair = openPair(from, to);
    try {
        if (::ioctl(pair.destination.get(), FICLONE, pair.source.get()) != 0)
            copyWithHoles({pair.source.get(), pair.destination.get(), from, to, nullptr},
                          pair.sourceStat.st_size);
        if (pair.destination.close() != 0)
            fail("cannot finish the destination", from, to, errno);
    } catch (...) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
}

void copyAny(const fs::path& from, const fs::path& to) {
    const auto status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        fs::copy_symlink(from, to);
    } else if (fs::is_directory(status)) {
        // Made open to its owner and given the source's mode only once filled, so a read-only
        // source (an installed program) copies; the owner keeps write access, so the copy can be
        // replaced or removed later.
        fs::create_directory(to);
        fs::permissions(to, fs::perms::owner_all);
        for (const auto& entry : fs::directory_iterator(from))
            copyAny(entry.path(), to / entry.path().filename());
        fs::permissions(to, status.permissions() | fs::perms::owner_all);
    } else if (fs::is_regular_file(status)) {
        copyRegularFile(from, to);
    } else if (!fs::exists(status)) {
        fail("no such file or folder", from, to, ENOENT);
    } else {
        fail("cannot copy a special file", from, to, ENOTSUP);
    }
}

}  // namespace

void copyItem(const fs::path& from, const fs::path& to) {
    if (fs::exists(fs::symlink_status(to)))
        fail("the destination already exists", from, to, EEXIST);
    try {
        copyAny(from, to);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        throw;
    }
}

namespace {

void copyOneFile(const fs::path& from, const fs::path& to, bool synced) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0)
        fail("cannot open the source", from, to, errno);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0)
        fail("cannot read the source", from, to, errno);
    if (!S_ISREG(info.st_mode))
        fail("the source is not a regular file", from, to, EINVAL);
    UniqueFd destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (destination.get() < 0)
        fail("cannot create the destination", from, to, errno);
    try {
        if (::ioctl(destination.get(), FICLONE, source.get()) != 0) {
            std::optional<WriteBehind> writeBehind;
            if (synced)
                writeBehind.emplace(destination.get());
            copyWithHoles({source.get(), destination.get(), from, to, writeBehind ? &*writeBehind : nullptr},
                          info.st_size);
        }
        if (synced && ::fsync(destination.get()) != 0)
            fail("cannot flush the destination", from, to, errno);
        if (destination.close() != 0)
            fail("cannot finish the destination", from, to, errno);
    } catch (...) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
}

}  // namespace

void copyFile(const fs::path& from, const fs::path& to) {
    copyOneFile(from, to, false);
}

void copyFileSynced(const fs::path& from, const fs::path& to) {
    copyOneFile(from, to, true);
}

int copyFileData(int in, int out, off_t size) {
    if (::ioctl(out, FICLONE, in) == 0)
        return 0;
    const fs::path unnamed;
    try {
        copyWithHoles({in, out, unnamed, unnamed, nullptr}, size);
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
    return 0;
}

void cloneFile(const fs::path& from, const fs::path& to) {
    auto pair = openPair(from, to);
    if (::ioctl(pair.destination.get(), FICLONE, pair.source.get()) != 0) {
        const int error = errno;
        pair.destination.close();
        std::error_code ignored;
        fs::remove(to, ignored);
        fail("cannot clone the file", from, to, error);
    }
}

bool canCloneFiles(const fs::path& folder) {
    const auto scratch = [&] {
        std::string name = (folder / ".pelkovm-clone-probe-XXXXXX").string();
        UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
        if (file)
            ::unlink(name.c_str());
        return file;
    };
    const UniqueFd source = scratch();
    if (!source || ::write(source.get(), "x", 1) != 1)
        return false;
    const UniqueFd destination = scratch();
    return destination && ::ioctl(destination.get(), FICLONE, source.get()) == 0;
}

}  // namespace pelko::platform
