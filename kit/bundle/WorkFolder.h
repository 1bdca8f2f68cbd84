#pragma once
// A hidden folder in which an operation builds something that one rename then publishes (a
// snapshot, a clone, the files a revert puts in place). The operation holds an exclusive flock on
// the folder for as long as it runs, so that whoever cleans up later can tell the folder of a
// live operation from the leftover of one that was cut short: the kernel drops the flock of a
// killed process.
//
// The folder sits in a bundle or beside one, where someone else may have planted entries of the
// same name: it is reached relative to its parent's descriptor, never through a link.

#include "platform/files/OpenFolder.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelko::kit {

class WorkFolder {
public:
    // Makes and locks a fresh "<parent>/<prefix><UUID>". FileSystemError when it cannot.
    static WorkFolder create(const std::filesystem::path& parent, const std::string& prefix);

    // Calls `handle` with each folder in `parent` named "<prefix><UUID>" that no live operation holds,
    // locked for the call. The folders of live operations are passed over; an entry of such a name
    // that is no folder (a link, a FIFO, a file) is no operation's and is removed as it stands.
    static void forEachLeftover(const std::filesystem::path& parent, const std::string& prefix,
                                const std::function<void(WorkFolder&)>& handle);

    WorkFolder(WorkFolder&&) = default;
    WorkFolder& operator=(WorkFolder&&) = default;

    const std::filesystem::path& path() const { return m_path; }
    // The folder itself, for reaching its entries without following links.
    const platform::OpenFolder& folder() const { return m_folder; }

    // Renames the folder to `target` (never over anything) and flushes the folders on both sides
    // of the rename. The lock is kept; FileSystemError (EEXIST when `target` is taken) leaves the
    // folder where it was.
    void publishAs(const std::filesystem::path& target);

    // Removes the folder and everything in it as it stands, never following a link, still under
    // the lock; errors are ignored, as the next clean-up tries again. A folder nested deeper than
    // any path (FolderTreeWalk::longestPath) stays, with a line in the log.
    void remove();

private:
    WorkFolder(std::filesystem::path path, platform::OpenFolder parent, platform::OpenFolder folder)
        : m_path(std::move(path)), m_parent(std::move(parent)), m_folder(std::move(folder)) {}
    // The locked folder `name` in `parent`, or nothing when it is gone, is no folder, or `wait`
    // is false and someone holds it.
    static std::optional<WorkFolder> lock(const platform::OpenFolder& parent, const std::string& name,
                                          bool wait);

    std::filesystem::path m_path;
    platform::OpenFolder m_parent;
    // Its descriptor holds the flock.
    platform::OpenFolder m_folder;
};

}  // namespace pelko::kit
