// Killed part-way through a fallback, both names may be left: the old one as before, the new one
// holding the same file (after a link) or an empty one (before the rename over it). Never a
// replaced entry.
#include "platform/files/NoReplaceRename.h"

#include "platform/files/UniqueFd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::platform {

namespace {

// How a file system says it has no RENAME_NOREPLACE (ENOTSUP is EOPNOTSUPP on Linux).
bool refusesTheFlag(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// How a file system says it has no hard links (FUSE, SMB without unix extensions, FAT).
bool refusesHardLinks(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

int renameFolderAfterALook(int fromFolder, const char* from, int toFolder, const char* to) {
    struct stat status {};
    if (::fstatat(toFolder, to, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::renameat(fromFolder, from, toFolder, to) == 0 ? 0 : errno;
}

// Returns -1 when the file system has no hard links.
int linkThenUnlink(int fromFolder, const char* from, int toFolder, const char* to) {
    if (::linkat(fromFolder, from, toFolder, to, 0) != 0)
        return refusesHardLinks(errno) ? -1 : errno;
    if (::unlinkat(fromFolder, from, 0) == 0)
        return 0;
    const int error = errno;
    ::unlinkat(toFolder, to, 0);  // the name we just made, still the same file
    return error;
}

int renameOverOwnPlaceholder(int fromFolder, const char* from, int toFolder, const char* to) {
    UniqueFd placeholder(::openat(toFolder, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!placeholder)
        return errno;
    placeholder.reset();
    if (::renameat(fromFolder, from, toFolder, to) == 0)
        return 0;
    const int error = errno;
    ::unlinkat(toFolder, to, 0);
    return error;
}

}  // namespace

int renameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to) {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (!refusesTheFlag(errno))
        return errno;
    struct stat source {};
    if (::fstatat(fromFolder, from, &source, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISDIR(source.st_mode))
        return renameFolderAfterALook(fromFolder, from, toFolder, to);
    if (const int linked = linkThenUnlink(fromFolder, from, toFolder, to); linked >= 0)
        return linked;
    return renameOverOwnPlaceholder(fromFolder, from, toFolder, to);
}

}  // namespace pelko::platform
