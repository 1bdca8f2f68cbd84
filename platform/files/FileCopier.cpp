#include "platform/files/FileCopier.h"

#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Copies [offset, end) of the source with copy_file_range, falling back to
// read/write where the kernel refuses between these filesystems.
void copyRange(int in, int out, off_t offset, off_t end, const fs::path& from, const fs::path& to) {
    while (offset < end) {
        off_t inOffset = offset;
        off_t outOffset = offset;
        const auto wanted = static_cast<size_t>(std::min<off_t>(end - offset, 1 << 30));
        ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset, wanted, 0);
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            char buffer[1 << 16];
            const ssize_t got = ::pread(in, buffer, std::min<off_t>(sizeof buffer, end - offset), offset);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                fail("cannot read the source", from, to, errno);
            copied = got == 0 ? 0 : ::pwrite(out, buffer, static_cast<size_t>(got), offset);
        }
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot copy the data", from, to, errno);
        }
        if (copied == 0)
            break;  // the source shrank while we copied
        offset += copied;
    }
}

void copyDataRegions(int in, int out, off_t size, const fs::path& from, const fs::path& to) {
    off_t position = 0;
    while (position < size) {
        off_t dataStart = ::lseek(in, position, SEEK_DATA);
        if (dataStart < 0) {
            if (errno == ENXIO)
                break;              // only a hole remains
            if (errno == EINVAL) {  // no hole support: copy everything
                copyRange(in, out, position, size, from, to);
                break;
            }
            fail("cannot read the source", from, to, errno);
        }
        off_t dataEnd = ::lseek(in, dataStart, SEEK_HOLE);
        if (dataEnd < 0)
            dataEnd = size;
        copyRange(in, out, dataStart, std::min(dataEnd, size), from, to);
        position = dataEnd;
    }
    // The logical size, holes at the end included.
    if (::ftruncate(out, size) != 0)
        fail("cannot size the destination", from, to, errno);
}

void copyRegularFile(const fs::path& from, const fs::path& to) {
    auto pair = openPair(from, to);
    try {
        if (::ioctl(pair.destination.get(), FICLONE, pair.source.get()) != 0)
            copyDataRegions(pair.source.get(), pair.destination.get(), pair.sourceStat.st_size, from, to);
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

void copyFileSynced(const fs::path& from, const fs::path& to) {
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
        if (::ioctl(destination.get(), FICLONE, source.get()) != 0)
            copyDataRegions(source.get(), destination.get(), info.st_size, from, to);
        if (::fsync(destination.get()) != 0)
            fail("cannot flush the destination", from, to, errno);
        if (destination.close() != 0)
            fail("cannot finish the destination", from, to, errno);
    } catch (...) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw;
    }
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
