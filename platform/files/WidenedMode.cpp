// Putting a widened mode back only on the inode that was widened, through a descriptor of it.
#include "platform/files/WidenedMode.h"

#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace pelko::platform {

namespace {

std::string descriptorPath(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

}  // namespace

std::optional<WidenedMode> WidenedMode::widen(int folder, const std::string& name, mode_t access,
                                              const std::function<bool(WidenedMode&)>& noting) {
    return widenEntry(folder, name, access, noting, nullptr);
}

std::optional<WidenedMode> WidenedMode::widenOpen(int folder, const std::string& name, mode_t access,
                                                  const std::function<bool(WidenedMode&)>& noting,
                                                  UniqueFd& opened) {
    return widenEntry(folder, name, access, noting, &opened);
}

std::optional<WidenedMode> WidenedMode::widenEntry(int folder, const std::string& name, mode_t access,
                                                   const std::function<bool(WidenedMode&)>& noting,
                                                   UniqueFd* opened) {
    const int wanted =
        ((access & S_IRUSR) ? R_OK : 0) | ((access & S_IWUSR) ? W_OK : 0) | ((access & S_IXUSR) ? X_OK : 0);
    // Asked of the kernel rather than read from the bits: whom modes do not bind needs nothing.
    if (::faccessat(folder, name.c_str(), wanted, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
        errno = 0;
        return std::nullopt;
    }
    if (errno != EACCES)
        return std::nullopt;
    // From here on the entry is reached through a descriptor of its own, which needs no search of
    // the folder above: the guest shutting that folder meanwhile keeps neither the widening that
    // was noted nor its put-back from this very entry.
    const UniqueFd pinned(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!pinned || ::fstat(pinned.get(), &status) != 0)
        return std::nullopt;
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
        errno = EACCES;
        return std::nullopt;
    }
    const mode_t before = status.st_mode & 07777;
    WidenedMode mode{status.st_dev,
                     status.st_ino,
                     before,
                     mode_t(before | (access & S_IRWXU)),
                     birthOf(pinned.get(), ""),
                     mode_t(status.st_mode & S_IFMT),
                     handleOf(pinned.get(), "")};
    if (noting && !noting(mode)) {
        errno = EACCES;
        return std::nullopt;
    }
    // The descriptor's path leads to that very entry, never through a link in its place. Without
    // /proc, its name in the folder, where the C library refuses a link (EOPNOTSUPP).
    const std::string path = descriptorPath(pinned.get());
    if (::chmod(path.c_str(), mode.widened) != 0 &&
        (errno != ENOENT || ::fchmodat(folder, name.c_str(), mode.widened, AT_SYMLINK_NOFOLLOW) != 0))
        return std::nullopt;
    if (opened)
        *opened = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                                    (S_ISDIR(status.st_mode) ? O_DIRECTORY : 0)));
    return mode;
}

std::uint64_t WidenedMode::birthOf(int folder, const std::string& name) {
    struct statx status {};
    if (::statx(folder, name.c_str(),
                AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (name.empty() ? AT_EMPTY_PATH : 0), STATX_BTIME,
                &status) != 0 ||
        !(status.stx_mask & STATX_BTIME))
        return 0;
    return std::uint64_t(status.stx_btime.tv_sec) * 1000000000u + status.stx_btime.tv_nsec;
}

std::string WidenedMode::handleOf(int folder, const std::string& name) {
    alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* given = reinterpret_cast<file_handle*>(buffer);
    given->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::name_to_handle_at(folder, name.c_str(), given, &mountId, name.empty() ? AT_EMPTY_PATH : 0) != 0 ||
        given->handle_bytes > MAX_HANDLE_SZ)
        return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = std::to_string(given->handle_type) + ":";
    const unsigned char* bytes = buffer + offsetof(file_handle, f_handle);
    for (unsigned i = 0; i < given->handle_bytes; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

bool WidenedMode::putBack(int descriptor) const {
    if (hold)
        return hold->putBack(descriptor, *this);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return false;
    // Where the inode number was given to an entry made since, only the handle tells.
    const bool itsOwn = status.st_dev == device && status.st_ino == inode &&
                        (status.st_mode & 07777) == widened &&
                        (handle.empty() || handleOf(descriptor, "") == handle);
    errno = 0;
    return itsOwn && ::fchmod(descriptor, before) == 0;
}

bool WidenedMode::putBackAt(int folder, const std::string& name) const {
    // A link in the entry's place is refused, a FIFO is not waited on; whatever opens is then
    // checked to be the entry widened.
    const UniqueFd entry(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return entry && putBack(entry.get());
}

std::function<bool(WidenedMode&)> WideningNotes::noting(const std::string& path) const {
    if (!before)
        return {};
    return [before = before, path](WidenedMode& mode) { return before(path, mode); };
}

void WideningNotes::done(const std::string& path) const {
    if (after)
        after(path);
}

WideningNotes WideningNotes::within(const std::string& folder) const {
    if (folder.empty())
        return *this;
    WideningNotes notes;
    if (before)
        notes.before = [before = before, folder](const std::string& path, WidenedMode& mode) {
            return before(folder + "/" + path, mode);
        };
    if (after)
        notes.after = [after = after, folder](const std::string& path) { after(folder + "/" + path); };
    return notes;
}

}  // namespace pelko::platform
