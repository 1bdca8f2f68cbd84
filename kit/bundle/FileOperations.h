#pragma once
// The file work of the bundle operations: whole-file reads, atomic replacement, machine-file
// writes and whole-item copies. Failures are FileSystemError sentences.

#include "platform/files/OpenFolder.h"

#include <QByteArray>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::kit {

// The whole file. Bundles come from outside, so only a regular file of at most `sizeLimit` bytes
// is read: a FIFO, a device or an endless file is refused at once with a FileSystemError (EINVAL
// for what is not a regular file, EFBIG for what is too large), never waited on, and a link is
// never followed (ELOOP).
std::string readFileContents(const std::filesystem::path& url, std::size_t sizeLimit = 64 << 20);

// Whether a replaced file must reach the disk before the write returns. A file that means
// nothing after a crash of the machine (the process it names is gone then) needs no flush, which
// can take a tenth of a second on a busy disk.
enum class WriteDurability { synced, unsynced };

// Temporary file beside the target, written, synced and renamed over it: a reader sees the
// old or the new file, never a part. An existing target keeps its permissions. The temporary is
// hidden (".<name>.tmp-<16 hex digits>") and locked while it is written; what writers that were
// killed left in the folder is removed first. Unsynced, a reader still never sees a part; only a
// crash of the machine may leave the old file, none or an empty one.
void writeFileAtomically(const std::filesystem::path& url, std::string_view bytes,
                         WriteDurability durability = WriteDurability::synced);
// The same for the entry `name` of an open folder, which is reached without following a link.
void writeFileAtomically(const platform::OpenFolder& folder, const std::string& name, std::string_view bytes,
                         WriteDurability durability = WriteDurability::synced);
// The same, the bytes written into the temporary's descriptor by `writeBytes`, for bytes that are
// never held whole; what it throws gives the write up, the target as it was.
void writeFileAtomically(const platform::OpenFolder& folder, const std::string& name,
                         const std::function<void(int fd)>& writeBytes, WriteDurability durability);

// Removes the temporaries of writeFileAtomically in `folder` that no live writer holds: the
// leftovers of writers cut short. Errors are ignored, as the next write tries again.
void removeAbandonedWriteTemporaries(const std::filesystem::path& folder);
// Whether a folder entry's name is one writeFileAtomically gives its temporaries, the only names
// removeAbandonedWriteTemporaries looks at.
bool isWriteTemporaryName(std::string_view name);
// A fresh name of that kind for a temporary beside the entry `name`.
std::string writeTemporaryName(std::string_view name);

// Takes the flock of the open file `fd` (waiting for it when `wait`), and keeps it only while
// `name` in `folder` (a folder's descriptor, or AT_FDCWD) still names that file, never through a
// link: a cleaner may have removed it in the moment between its creation and the lock. Whether
// the file is locked and still so named.
bool lockWhileNamed(int fd, int folder, const char* name, bool wait);

// Creates the parent folder chain when nothing is there yet, then writes atomically.
void writeData(const QByteArray& data, const std::filesystem::path& url);

// The folder, opened for reaching its entries without following links (OpenFolder);
// FileSystemError when it cannot be opened.
platform::OpenFolder openFolder(const std::filesystem::path& folder);

// Flushes a folder's entries (files made, renamed or removed in it) to the disk, so that a rename
// that published something survives a crash. FileSystemError when the flush fails.
void syncFolder(const std::filesystem::path& folder);
// The same for a folder already open.
void syncFolder(const platform::OpenFolder& folder);
// The same for one regular file's data and size.
void syncFile(const std::filesystem::path& file);

// Removes the entry `name` of the folder as it stands (OpenFolder::remove); FileSystemError when
// a step fails.
void removeEntry(const platform::OpenFolder& folder, const std::string& name);

// The entry's own status (OpenFolder::entryStatus); nothing when there is no such entry, and a
// FileSystemError when it cannot be looked at (a folder that may not be searched).
std::optional<struct stat> existingEntryStatus(const platform::OpenFolder& folder, const std::string& name);
// Whether something is at `url`, a link followed as a read would; FileSystemError when that
// cannot be told.
bool pathExists(const std::filesystem::path& url);

// Replaces whatever is at `to` with a copy of `from` (a file, or a folder with everything in
// it). Not atomic: on failure the destination is gone. Sparse files stay sparse, and are
// cloned where the file system can.
void copyItem(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelko::kit
