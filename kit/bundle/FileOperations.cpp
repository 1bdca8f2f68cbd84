// POSIX calls rather than QFile/QSaveFile: bundle paths are bytes, and a path that is not
// UTF-8 must still name the same file.
#include "kit/bundle/FileOperations.h"

#include "kit/bundle/FileSystemError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/FileCopier.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/RegularFileReader.h"
#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>
#include <vector>

namespace pelko::kit {

namespace fs = std::filesystem;

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

constexpr std::string_view temporaryMark = ".tmp-";
// Has to agree with the "%016llx" in writeTemporaryName: 64 bits are 16 hex digits, padded with
// zeros.
constexpr std::size_t temporarySuffixLength = 16;

// A new temporary file beside `name` in the folder, open for writing and locked for as long as it
// is open, so that removeAbandonedWriteTemporaries passes it over; with its name.
std::pair<UniqueFd, std::string> lockedTemporarySibling(const platform::OpenFolder& folder,
                                                        const std::string& name) {
    // Another process may clean the folder between openat and the lock, and take the new file for
    // an abandoned one. lockWhileNamed then returns false, the nameless file is closed and a fresh
    // name is tried.
    for (;;) {
        std::string temporary = writeTemporaryName(name);
        // O_EXCL makes the call fail on anything that already has the name, a link included, so no
        // existing file is opened for writing. The umask applies to 0666.
        UniqueFd file(::openat(folder.descriptor(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file) {
            if (errno == EEXIST)
                continue;
            throw FileSystemError::fromErrno("write", folder.path() / name);
        }
        if (lockWhileNamed(file.get(), folder.descriptor(), temporary.c_str(), true))
            return {std::move(file), std::move(temporary)};
    }
}

void removeAbandonedWriteTemporaries(const platform::OpenFolder& folder) {
    // What is no regular file (a link, a FIFO, a folder) no writer made: it goes as it stands.
    folder.forEachEntryOfType(isWriteTemporaryName, S_IFREG, [&](const std::string& name) {
        // The entry may have been swapped since its type was checked: O_NOFOLLOW refuses a link,
        // and O_NONBLOCK keeps a FIFO from holding up the open.
        const UniqueFd file(
            ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A writer at work holds the lock, so this attempt fails without waiting and its file
        // stays. The kernel drops the lock when the writer's process ends, even by a crash, and
        // that is what marks a file as abandoned.
        if (file && lockWhileNamed(file.get(), folder.descriptor(), name.c_str(), false))
            ::unlinkat(folder.descriptor(), name.c_str(), 0);
    });
}

}  // namespace

// flock locks the open file, not its name. The name is therefore looked up again once the lock is
// held, and the result is true only if it still leads to the same device and inode. The lock lasts
// until the descriptor is closed, which is up to the caller.
bool lockWhileNamed(int fd, int folder, const char* name, bool wait) {
    int result;
    // Only an interrupting signal repeats the call; with `wait` false, a lock held elsewhere ends
    // the loop with a failure.
    while ((result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    struct stat locked {
    }, named{};
    return result == 0 && ::fstat(fd, &locked) == 0 &&
           ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && locked.st_dev == named.st_dev &&
           locked.st_ino == named.st_ino;
}

std::string writeTemporaryName(std::string_view name) {
    // One generator per thread needs no locking. Equal names are still possible, and the O_EXCL in
    // lockedTemporarySibling catches them.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char suffix[temporarySuffixLength + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
    // For "config.json" and a generator value of 255 this gives
    // ".config.json.tmp-00000000000000ff".
    return "." + std::string(name) + std::string(temporaryMark) + suffix;
}

// ".<name>.tmp-<16 hex digits>", as writeTemporaryName makes them, and nothing a person names.
bool isWriteTemporaryName(std::string_view name) {
    const std::size_t tail = temporaryMark.size() + temporarySuffixLength;
    // The tail is 5 + 16 = 21 characters, so the shortest match has 23: the dot, a name of one
    // character and the tail. The length test also keeps the subtractions below from wrapping.
    if (name.size() < 2 + tail || name.front() != '.')
        return false;
    const std::string_view suffix = name.substr(name.size() - temporarySuffixLength);
    return name.substr(name.size() - tail, temporaryMark.size()) == temporaryMark &&
           suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string readFileContents(const fs::path& url, std::size_t sizeLimit) {
    try {
        return platform::RegularFileReader::readAll(url, sizeLimit, O_NOFOLLOW);
    } catch (const platform::RegularFileError& error) {
        // Opening a link with O_NOFOLLOW fails with ELOOP, which is this code; the plain system
        // text would speak of too many links. The flag concerns the last part of the path only.
        if (error.code() == std::errc::too_many_symbolic_link_levels)
            throw FileSystemError("read", url, error.code(),
                                  "it is a link, and a bundle's files are read only from inside it");
        throw FileSystemError("read", url, error.code(), error.reason());
    }
}

void writeFileAtomically(const fs::path& url, std::string_view bytes, WriteDurability durability) {
    // A bare file name has no parent path and means the current folder.
    const auto folder = platform::OpenFolder::open(url.has_parent_path() ? url.parent_path() : fs::path("."));
    if (!folder)
        throw FileSystemError::fromErrno("write", url);
    writeFileAtomically(*folder, url.filename().string(), bytes, durability);
}

void writeFileAtomically(const platform::OpenFolder& folder, const std::string& name, std::string_view bytes,
                         WriteDurability durability) {
    // A failed write is thrown from inside the callback, so the shared clean-up in the overload
    // below removes the temporary file.
    writeFileAtomically(
        folder, name,
        [&](int fd) {
            if (const int error = DescriptorIO::writeAll(fd, bytes))
                throw FileSystemError("write", folder.path() / name, std::error_code(error, std::generic_category()));
        },
        durability);
}

// Writes to a locked sibling and renames it over `name`, so a reader finds either the old contents
// or the new ones, not a part. All steps go through the folder's descriptor and stay in that
// folder even if its path is renamed meanwhile.
void writeFileAtomically(const platform::OpenFolder& folder, const std::string& name,
                         const std::function<void(int fd)>& writeBytes, WriteDurability durability) {
    const fs::path url = folder.path() / name;
    removeAbandonedWriteTemporaries(folder);
    auto [file, temporary] = lockedTemporarySibling(folder, name);
    // Whatever is thrown from here on, by the callback too, removes the temporary file and is
    // passed on. Until the rename the old file is untouched. The old mode is applied before the
    // first byte is written.
    try {
        // The target's own mode: a link in its place is replaced, and what it names never read.
        if (const auto existing = folder.entryStatus(name); existing && S_ISREG(existing->st_mode))
            ::fchmod(file.get(), existing->st_mode & 07777);
        // The callback must leave the descriptor open: the lock, the fsync and the later close all
        // depend on it.
        writeBytes(file.get());
        // Has to come before the rename; otherwise a crash could leave the final name on a file
        // whose bytes never reached the disk.
        if (durability == WriteDurability::synced && ::fsync(file.get()) != 0)
            throw FileSystemError::fromErrno("write", url);
        // Renamed while still open, so still locked: no cleaner takes a finished file away.
        if (::renameat(folder.descriptor(), temporary.c_str(), folder.descriptor(), name.c_str()) != 0)
            throw FileSystemError::fromErrno("replace", url);
    } catch (...) {
        ::unlinkat(folder.descriptor(), temporary.c_str(), 0);
        throw;
    }
    // Closing gives up the lock, which is no longer needed once the file has its final name.
    file.close();
    // The rename itself survives a crash only once the folder is synced too.
    if (durability == WriteDurability::synced)
        folder.sync();
}

// A folder that cannot be opened is passed over without an error.
void removeAbandonedWriteTemporaries(const fs::path& folder) {
    if (const auto in = platform::OpenFolder::open(folder))
        removeAbandonedWriteTemporaries(*in);
}

void writeData(const QByteArray& data, const fs::path& url) {
    const fs::path folder = url.parent_path();
    std::error_code error;
    // An empty parent means the current folder, so there is nothing to create. If the existence
    // check itself fails, create_directories is tried and its error is the one reported.
    if (!folder.empty() && !fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error)
            throw FileSystemError("create the folder", folder, error);
    }
    writeFileAtomically(url, std::string_view(data.constData(), std::size_t(data.size())));
}

platform::OpenFolder openFolder(const fs::path& folder) {
    auto opened = platform::OpenFolder::open(folder);
    // The message is built from errno, so no other call may come between the open and this throw.
    if (!opened)
        throw FileSystemError::fromErrno("open the folder", folder);
    return std::move(*opened);
}

// Makes the folder's entries durable, such as a new or renamed file; the contents of the files
// need their own sync.
void syncFolder(const fs::path& folder) {
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0)
        throw FileSystemError::fromErrno("flush the folder", folder);
}

void syncFolder(const platform::OpenFolder& folder) {
    if (const int error = folder.sync())
        throw FileSystemError("flush the folder", folder.path(),
                              std::error_code(error, std::generic_category()));
}

void removeEntry(const platform::OpenFolder& folder, const std::string& name) {
    if (const int error = folder.remove(name))
        throw FileSystemError("remove", folder.path() / name,
                              std::error_code(error, std::generic_category()));
}

// An empty result means that there is no such entry. Any other failure throws, so a caller cannot
// take an unreadable entry for a missing one.
std::optional<struct stat> existingEntryStatus(const platform::OpenFolder& folder, const std::string& name) {
    auto status = folder.entryStatus(name);
    if (!status && errno != ENOENT)
        throw FileSystemError::fromErrno("read", folder.path() / name);
    return status;
}

// A missing path is false and not an error. Links are followed, so a link that leads nowhere
// counts as missing.
bool pathExists(const fs::path& url) {
    std::error_code error;
    const bool exists = fs::exists(url, error);
    if (error)
        throw FileSystemError("read", url, error);
    return exists;
}

void syncFile(const fs::path& file) {
    UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The second call runs only if the open succeeded, so errno belongs to whichever of the two
    // failed.
    if (descriptor.get() < 0 || ::fsync(descriptor.get()) != 0)
        throw FileSystemError::fromErrno("flush", file);
}

void copyItem(const fs::path& from, const fs::path& to) {
    // What stands in the destination's place goes as it stands, however deep, never followed.
    std::error_code error;
    // symlink_status looks at the link itself, so even a link that leads nowhere is found and
    // removed. The old item is gone before the copy begins, and a copy that fails does not bring
    // it back.
    if (fs::exists(fs::symlink_status(to, error)))
        removeEntry(openFolder(to.parent_path()), to.filename().string());
    try {
        platform::copyItem(from, to);
    } catch (const fs::filesystem_error& failure) {
        throw FileSystemError("copy '" + from.string() + "' to", to, failure.code());
    }
}

}  // namespace pelko::kit
