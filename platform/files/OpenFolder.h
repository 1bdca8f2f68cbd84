#pragma once
// A folder opened once, its entries reached relative to it and never through a link: for folders
// whose contents came from someone else (a VM bundle), where a link planted in an entry's place
// must not lead the program to a file elsewhere.

#include "platform/files/UniqueFd.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

class OpenFolder {
public:
    // The folder at `path` (a link naming the folder itself is followed, as the path was given);
    // nothing when it cannot be opened, errno then says why.
    static std::optional<OpenFolder> open(const std::filesystem::path& path);

    // This same folder with a descriptor of its own, even when its path names another by now;
    // nothing when it cannot be opened, errno then says why.
    std::optional<OpenFolder> openAgain() const;
    // The folder that holds this one now (its ".."), named by this one's path without its last
    // step; nothing when it cannot be opened (this one removed), errno then says why. Whether it is
    // still the folder the path names is the caller's to check.
    std::optional<OpenFolder> openAbove() const;
    // The entry `name` when it is a folder itself, not a link to one; nothing otherwise.
    std::optional<OpenFolder> openFolder(const std::string& name) const;
    // The same for the entry `name` of the folder open as `folder`, whose path is then `name`.
    static std::optional<OpenFolder> openAt(int folder, const std::string& name);
    // The entry `name` as a folder of its own, made with `mode` when missing. Anything else in its
    // place (a link, a file, a FIFO) is removed as it stands first, never followed. Nothing when a
    // step fails, errno then says why.
    std::optional<OpenFolder> makeFolder(const std::string& name, mode_t mode) const;
    // The entry's own status (a link's, not its target's); nothing when there is no such entry
    // or it cannot be looked at, errno then says which (ENOENT: no such entry).
    std::optional<struct stat> entryStatus(const std::string& name) const;
    // The target of the entry when it is a link; nothing otherwise, errno then says why.
    std::optional<std::string> linkTarget(const std::string& name) const;
    // The same for the entry `name` of the folder open as `folder`.
    static std::optional<std::string> linkTargetAt(int folder, const std::string& name);
    // Whether the entry is a regular file with no other name, so no file outside shares its data.
    bool holdsOwnRegularFile(const std::string& name) const;
    // Gives this user the owner's permissions `access` (S_IRUSR, S_IWUSR, S_IXUSR) on the entry when
    // it is a folder or a regular file whose mode keeps them from it, never through a link: for the
    // guest's files, whose modes are the guest's, yet which the machine reads and writes all the
    // same. The permission bits before, when they were changed; nothing otherwise, errno then 0
    // when nothing needed changing or the error number.
    std::optional<mode_t> grantOwner(const std::string& name, mode_t access) const;
    // The same for the entry `name` of the folder open as `folder`.
    static std::optional<mode_t> grantOwnerAt(int folder, const std::string& name, mode_t access);
    // Sets the entry's permission bits, never through a link; 0 or the error number.
    int setMode(const std::string& name, mode_t mode) const;
    // The entries' names, "." and ".." left out; empty when the folder cannot be read.
    std::vector<std::string> names() const;
    // The same, but nothing when the folder cannot be read, errno then says why.
    std::optional<std::vector<std::string>> readNames() const;

    // Calls `handle` with the name of each entry that `matches` and is of the file type `type`
    // (S_IFDIR, S_IFREG) itself. An entry that matches and is of another type (a link, a FIFO) is
    // no such thing and is removed as it stands: for names that only the program gives its own
    // entries, such as the leftovers of its writes.
    void forEachEntryOfType(const std::function<bool(const std::string&)>& matches, mode_t type,
                            const std::function<void(const std::string&)>& handle) const;

    // Removes the entry as it stands: a link itself and never its target, a folder with all that
    // is in it, never following a link within (FolderTreeWalk::removeEntry). Returns 0 (also when
    // nothing is there) or the error number of the first step that failed: ENAMETOOLONG when the
    // folder is nested deeper than FolderTreeWalk::longestPath.
    int remove(const std::string& name) const;

    // Flushes the folder's entries to the disk; 0 or the error number.
    int sync() const;
    // Replaces the entry with a regular file of these bytes, durably and whole: written under the
    // name with ".new" added (what stands there is removed as it stands, never written through),
    // flushed, renamed over the entry, the folder flushed. 0 or the error number; on failure the
    // entry is as it was and no temporary is left.
    int replaceFile(const std::string& name, std::string_view bytes) const;

    int descriptor() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    OpenFolder(std::filesystem::path path, UniqueFd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}

    std::filesystem::path m_path;
    UniqueFd m_fd;
};

}  // namespace pelko::platform
