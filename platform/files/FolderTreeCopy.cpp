// The source is gone through by one FolderTreeWalk and the copy reached through one
// OpenFolderChain, which follows the walk down and up, so each holds a folder or two open however
// deep the tree goes. A copied folder stays open to its owner until all in it is copied, and
// is given its own mode and times only then.
#include "platform/files/FolderTreeCopy.h"

#include "platform/files/FileCopier.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedFolders.h"
#include "platform/files/WidenedMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::platform {

namespace {

int errorOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// The entry of the source being copied: its folder and name, and its path as the notes name it.
struct Source {
    int folder;
    const std::string& name;
    const std::string& path;
};

// Opens the file to read it, never through a link; one whose mode keeps its owner out is read with
// the owner's permission for the moment it takes to open it.
UniqueFd openToRead(const Source& source, const WideningNotes& notes) {
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd file(::openat(source.folder, source.name.c_str(), flags));
    if (file || errno != EACCES)
        return file;
    const auto mode = WidenedMode::widen(source.folder, source.name, S_IRUSR, notes.noting(source.path));
    if (!mode) {
        errno = EACCES;
        return file;
    }
    file = UniqueFd(::openat(source.folder, source.name.c_str(), flags));
    const int error = errno;
    if (file)
        mode->putBack(file.get());
    else
        mode->putBackAt(source.folder, source.name);
    notes.done(source.path);
    errno = error;
    return file;
}

int copyLink(int fromFolder, const std::string& name, const struct stat& status, int toFolder,
             const std::string& to) {
    // A target that fills the room may be cut short: read again with more.
    std::string target;
    for (std::size_t room = std::size_t(status.st_size) + 1;; room *= 2) {
        target.assign(room, '\0');
        const ssize_t length = ::readlinkat(fromFolder, name.c_str(), target.data(), target.size());
        if (length < 0)
            return errno;
        if (std::size_t(length) < room) {
            target.resize(std::size_t(length));
            break;
        }
    }
    if (::symlinkat(target.c_str(), toFolder, to.c_str()) != 0)
        return errno;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::utimensat(toFolder, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return 0;
}

int copyFile(const Source& source, int toFolder, const std::string& to, const WideningNotes& notes) {
    const UniqueFd in = openToRead(source, notes);
    struct stat status {};
    if (!in || ::fstat(in.get(), &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode))
        return EOPNOTSUPP;
    UniqueFd out(::openat(toFolder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return errno;
    if (const int error = copyFileData(in.get(), out.get(), status.st_size))
        return error;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::fchmod(out.get(), status.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0)
        return errno;
    // A file system may report a lost write only when the file is closed.
    return out.close() == 0 ? 0 : errno;
}

// Copies what is no folder: a file, a link; anything else stands for nothing a copy can hold.
int copyLeaf(const Source& source, const struct stat& status, int toFolder, const std::string& to,
             const WideningNotes& notes) {
    if (S_ISLNK(status.st_mode))
        return copyLink(source.folder, source.name, status, toFolder, to);
    if (S_ISREG(status.st_mode))
        return copyFile(source, toFolder, to, notes);
    return EOPNOTSUPP;
}

// Gives a copied folder, open to its owner while it was filled, the mode and times of its source.
int finishFolder(int toFolder, const std::string& to, mode_t mode, const struct stat& source) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(toFolder, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return ::fchmodat(toFolder, to.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::optional<FolderTreeWalk::Failure> copyFolder(const OpenFolder& fromFolder, const std::string& from,
                                                  const struct stat& status, const OpenFolder& toFolder,
                                                  const std::string& to, const WideningNotes& notes) {
    using Failure = FolderTreeWalk::Failure;
    const auto topMode =
        WidenedMode::widen(fromFolder.descriptor(), from, S_IRUSR | S_IXUSR, notes.noting(from));
    if (!topMode && errno != 0)
        return Failure{errno, from};
    const auto source = fromFolder.openFolder(from);
    if (!source) {
        const int error = errorOr(ENOTDIR);
        if (topMode) {
            topMode->putBackAt(fromFolder.descriptor(), from);
            notes.done(from);
        }
        return Failure{error, from};
    }
    // Through the folder as opened, however the copy ends.
    struct PutTopBack {
        const OpenFolder& folder;
        const std::optional<WidenedMode>& mode;
        const WideningNotes& notes;
        const std::string& path;
        ~PutTopBack() {
            if (mode) {
                mode->putBack(folder.descriptor());
                notes.done(path);
            }
        }
    } putTopBack{*source, topMode, notes, from};
    // What lies in the top, by paths from it.
    const WideningNotes inner = notes.within(from);
    if (::mkdirat(toFolder.descriptor(), to.c_str(), 0700) != 0)
        return Failure{errno, from};
    const auto copy = toFolder.openFolder(to);
    if (!copy)
        return Failure{errorOr(ENOENT), from};

    OpenFolderChain destination(*copy);
    // The folders of the source opened to their owner to be copied, by their paths from the top:
    // none held, a copy keeps to a few descriptors however deep it goes.
    WidenedFolders widened(inner, 0);
    // The folder of the copy that holds the entry at `path`, or nothing with errno set.
    const auto holderOf = [&](std::string_view path) {
        errno = 0;
        return destination.folder(OpenFolderChain::split(path).first);
    };
    const FolderTreeWalk walk(
        {.unreadable = FolderTreeWalk::Unreadable::stops,
         .visit =
             [&](const FolderTreeWalk::Entry& entry) {
                 const std::string name(entry.name);
                 const OpenFolder* into = holderOf(entry.path);
                 if (!into)
                     return errorOr(ENOENT);
                 const std::string path(entry.path);
                 if (!S_ISDIR(entry.status.st_mode))
                     return copyLeaf({entry.folder, name, path}, entry.status, into->descriptor(), name,
                                     inner);
                 if (::mkdirat(into->descriptor(), name.c_str(), 0700) != 0)
                     return errno;
                 // Opened to its owner for the walk to go through it; its mode goes back as it is left.
                 return widened.widen(entry.folder, name, path, S_IRUSR | S_IXUSR).has_value() ? 0 : errno;
             },
         .leave =
             [&](const FolderTreeWalk::Entry& entry) {
                 const std::string name(entry.name);
                 // Below it, only folders the walk found gone as it was to go in.
                 const WidenedMode* own = widened.widening(entry.path);
                 const mode_t mode = own ? own->before : entry.status.st_mode & 07777;
                 widened.leave(entry.path, entry.folder, name);
                 const OpenFolder* into = holderOf(entry.path);
                 return into ? finishFolder(into->descriptor(), name, mode, entry.status) : errorOr(ENOENT);
             }});
    // Paths from the top of the copy, which is how the chain of the copy goes down them.
    if (auto failure = walk.walk(source->descriptor())) {
        widened.leaveUnder("", *source);
        failure->path = from + (failure->path.empty() ? "" : "/" + failure->path);
        return failure;
    }
    destination.clear();
    if (const int error = finishFolder(toFolder.descriptor(), to,
                                       topMode ? topMode->before : status.st_mode & 07777, status))
        return Failure{error, from};
    return std::nullopt;
}

}  // namespace

std::optional<FolderTreeWalk::Failure> FolderTreeCopy::copyEntry(const OpenFolder& fromFolder,
                                                                 const std::string& from,
                                                                 const OpenFolder& toFolder,
                                                                 const std::string& to,
                                                                 const WideningNotes& notes) {
    const auto status = fromFolder.entryStatus(from);
    if (!status)
        return FolderTreeWalk::Failure{errno, from};
    if (S_ISDIR(status->st_mode))
        return copyFolder(fromFolder, from, *status, toFolder, to, notes);
    if (const int error =
            copyLeaf({fromFolder.descriptor(), from, from}, *status, toFolder.descriptor(), to, notes))
        return FolderTreeWalk::Failure{error, from};
    return std::nullopt;
}

}  // namespace pelko::platform
