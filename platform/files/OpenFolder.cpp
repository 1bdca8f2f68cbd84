// Every call takes the folder's descriptor and AT_SYMLINK_NOFOLLOW or O_NOFOLLOW, so an entry
// replaced by a link between two calls is met as the link, never as what it names.
#include "platform/files/OpenFolder.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/WidenedMode.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::platform {

// Reaches entries through the folder's descriptor, so another folder put at the path meanwhile
// changes nothing; m_path is a label that is not opened again here. Functions that return nothing
// on failure leave the reason in errno, while those that return an int give the error number
// itself, so a caller of both kinds has to convert, as makeFolder does. Listing rests on
// readNames, which reads through a second descriptor from openAgain.
std::optional<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return OpenFolder(path, std::move(fd));
}

std::optional<OpenFolder> OpenFolder::openFolder(const std::string& name) const {
    auto folder = openAt(m_fd.get(), name);
    // openAt knows only the entry's name and uses it as the path; the full path takes its place
    // here.
    if (folder)
        folder->m_path = m_path / name;
    return folder;
}

std::optional<OpenFolder> OpenFolder::openAt(int folder, const std::string& name) {
    // O_NOFOLLOW covers only the last step of a path, so the name has to be a single step.
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return OpenFolder(name, std::move(fd));
}

std::optional<OpenFolder> OpenFolder::openAgain() const {
    // Opening "." rather than duplicating the descriptor gives the new one a read position of its
    // own, which readNames needs.
    UniqueFd fd(::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return OpenFolder(m_path, std::move(fd));
}

std::optional<OpenFolder> OpenFolder::openAbove() const {
    UniqueFd fd(::openat(m_fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // Only the label is cut: /vms/one becomes /vms, even when ".." is another folder by now.
    return OpenFolder(m_path.parent_path(), std::move(fd));
}

std::optional<OpenFolder> OpenFolder::makeFolder(const std::string& name, mode_t mode) const {
    const auto status = entryStatus(name);
    if (status && !S_ISDIR(status->st_mode)) {
        if (const int error = remove(name)) {
            errno = error;
            return std::nullopt;
        }
    }
    // On EEXIST a folder stood there already, and keeps its mode, or something came in since the
    // look. openFolder settles which, as it refuses a link or a file.
    if (::mkdirat(m_fd.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        return std::nullopt;
    return openFolder(name);
}

std::optional<struct stat> OpenFolder::entryStatus(const std::string& name) const {
    struct stat status {};
    if (::fstatat(m_fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return status;
}

std::optional<std::string> OpenFolder::linkTarget(const std::string& name) const {
    return linkTargetAt(m_fd.get(), name);
}

std::optional<std::string> OpenFolder::linkTargetAt(int folder, const std::string& name) {
    // readlinkat cuts a target short without saying so: one that fills the room is read again.
    for (std::size_t room = 256;; room *= 4) {
        std::string target(room, '\0');
        const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        if (length < 0)
            return std::nullopt;
        // A target of 255 bytes is returned in the first round; one of 256 may have been cut, so
        // it is read again with room for 1024.
        if (std::size_t(length) < room) {
            target.resize(std::size_t(length));
            return target;
        }
    }
}

bool OpenFolder::holdsOwnRegularFile(const std::string& name) const {
    const auto status = entryStatus(name);
    return status && S_ISREG(status->st_mode) && status->st_nlink == 1;
}

std::optional<mode_t> OpenFolder::grantOwner(const std::string& name, mode_t access) const {
    return grantOwnerAt(m_fd.get(), name, access);
}

std::optional<mode_t> OpenFolder::grantOwnerAt(int folder, const std::string& name, mode_t access) {
    const auto widened = WidenedMode::widen(folder, name, access);
    return widened ? std::optional(widened->before) : std::nullopt;
}

int OpenFolder::setMode(const std::string& name, mode_t mode) const {
    // Never through a link: the C library refuses one (EOPNOTSUPP) rather than following it.
    return ::fchmodat(m_fd.get(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// An unreadable folder looks like an empty one here, so code that acts on emptiness needs
// readNames.
std::vector<std::string> OpenFolder::names() const {
    return readNames().value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> OpenFolder::readNames() const {
    // The stream owns a descriptor of its own, so this folder's stays open and at its place.
    auto copy = openAgain();
    if (!copy)
        return std::nullopt;
    DIR* stream = ::fdopendir(copy->m_fd.get());
    if (!stream)
        return std::nullopt;
    // From here on closedir closes the descriptor, and copy would close it a second time. It is
    // released only now because a failed fdopendir leaves it with copy.
    copy->m_fd.release();
    std::vector<std::string> names;
    // readdir ends a listing and fails it alike, telling them apart only by errno.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        // push_back may have left an errno behind, which at the end of the listing would pass for
        // a failure.
        errno = 0;
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return names;
}

void OpenFolder::forEachEntryOfType(const std::function<bool(const std::string&)>& matches, mode_t type,
                                    const std::function<void(const std::string&)>& handle) const {
    // The names are all read before the first is handled, so handle and remove may change the
    // folder without upsetting the listing.
    for (const std::string& name : names()) {
        // Asked before the type is looked at: an entry whose name does not match is never removed,
        // whatever it is.
        if (!matches(name))
            continue;
        const auto status = entryStatus(name);
        if (!status)
            continue;
        if ((status->st_mode & S_IFMT) == type)
            handle(name);
        else
            remove(name);
    }
}

int OpenFolder::remove(const std::string& name) const {
    const auto failure = FolderTreeWalk::removeEntry(m_fd.get(), name);
    return failure ? failure->error : 0;
}

// Covers the names made, renamed or removed in the folder, not the data of its files, which
// replaceFile flushes separately.
int OpenFolder::sync() const {
    return ::fsync(m_fd.get()) == 0 ? 0 : errno;
}

int OpenFolder::replaceFile(const std::string& name, std::string_view bytes) const {
    const std::string temporary = name + ".new";
    ::unlinkat(m_fd.get(), temporary.c_str(), 0);
    const UniqueFd file(
        ::openat(m_fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return errno;
    int error = DescriptorIO::writeAll(file.get(), bytes, bytes.size());
    // Has to come before the rename: otherwise a crash could leave the name on a file whose bytes
    // never reached the disk.
    if (error == 0 && ::fsync(file.get()) != 0)
        error = errno;
    // Both names are in one folder, so the rename swaps the file in whole: a reader finds the old
    // one or the new one. The new one has mode 0600, whatever the old one had.
    if (error == 0 && ::renameat(m_fd.get(), temporary.c_str(), m_fd.get(), name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(m_fd.get(), temporary.c_str(), 0);
        return error;
    }
    return sync();
}

}  // namespace pelko::platform
