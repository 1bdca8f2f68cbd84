#pragma once
// Copies of files and folders the way the system's file manager makes them: a
// file is cloned (FICLONE) where the filesystem shares extents, and otherwise
// only its data regions are copied, so a sparse multi-gigabyte disk image stays
// sparse. cloneFile is the strict form that refuses where cloning is impossible.

#include <sys/types.h>

#include <filesystem>

namespace pelko::platform {

// Copies a file, folder (recursively) or symbolic link. The destination must not
// exist. Permissions are kept, except that a folder is always open to its owner.
// Throws std::filesystem::filesystem_error; on failure whatever was partly copied
// is removed.
void copyItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies one regular file as copyItem does, for a file that someone else's bundle holds. Where a
// file is expected, a link, folder, FIFO or device fails at once (ELOOP, EINVAL) instead of being
// followed, walked, copied as a link or waited on. The destination must not exist; on failure none
// is left.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, the copy flushed to the disk before returning, for a copy that a later rename
// publishes.
void copyFileSynced(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the data of the open regular file `in`, `size` bytes long, into the new, empty file `out`
// as copyFile does (cloned, or only its data regions), for copies made relative to held folders.
// 0 or the error number; what was written stays the caller's to remove.
int copyFileData(int in, int out, off_t size);

// Clones one regular file with FICLONE; the destination must not exist. Throws
// std::filesystem::filesystem_error (EOPNOTSUPP/EXDEV where the filesystem can't)
// and leaves no destination behind.
void cloneFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether files in `folder` can be cloned, found by cloning a scratch file there that is
// unlinked at once. A folder that can't be written to answers false.
bool canCloneFiles(const std::filesystem::path& folder);

}  // namespace pelko::platform
