#pragma once
// One rename for every move that must never replace what already holds the new name: the bundle
// operations' moves, a revert's dropping of the saved state, a fetched file's saving. Network and
// FUSE file systems refuse the kernel's no-replace flag, so it falls back to steps that keep the
// same promise there.

namespace pelko::platform {

// Renames `from` in the folder `fromFolder` to `to` in `toFolder` (descriptors, or AT_FDCWD for
// paths) unless something is already at `to`, which is then left as it is. Returns 0, or the errno
// of the failure (EEXIST: the name is taken), `from` then in place.
//
// Where the flag is refused, a file (or link) is hard-linked to the new name, which no file system
// does over an existing entry (NFS included), and then unlinked from the old one; a folder is
// renamed after a look at the new name, as a rename replaces only an empty folder in its place, so
// nothing that holds data can be lost in between; a file on a file system that has no hard links
// either first takes the new name with an empty file of its own made exclusively, and is renamed
// over that.
int renameWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to);

}  // namespace pelko::platform
