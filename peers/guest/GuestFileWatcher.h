#pragma once
// What changed in the guest's working folder, told by the kernel (inotify) rather than found by
// walking the folder: a watch on every folder, added as folders appear.

#include "platform/files/OpenFolder.h"
#include "platform/files/SlashPath.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedMode.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace pelko::guest {

class GuestFileWatcher {
public:
    // Adds a watch as inotify_add_watch does: a watch descriptor, or -1 with errno set.
    using AddWatch = std::function<int(int inotify, const std::string& path, std::uint32_t events)>;
    // Told of each folder the start goes through to watch it.
    using Progress = std::function<void()>;

    // Watches the folder and every folder under it, however deep, reached from the folder as it was
    // opened and never through a link. Throws GuestError when inotify is missing. Watches are added
    // through `addWatch` (none: the kernel's); `progress` is told of each folder while this
    // constructor runs, never after; `notes` of each folder the guest shut, by its relative path,
    // before its mode is opened to set a watch on it (refused: it stays shut, and unwatched) and
    // once its mode is back, then and later.
    explicit GuestFileWatcher(const platform::OpenFolder& root, AddWatch addWatch = {},
                              const Progress& progress = {}, platform::WideningNotes notes = {});

    // Readable when changes are waiting to be collected.
    int fd() const { return m_fd.get(); }

    // Adds the relative paths that changed since the last call ("" when the kernel lost track,
    // meaning everything), reading at most one batch of what the kernel queued: true when more
    // may be waiting. Never blocks. The folders made or moved in meanwhile are walked to watch
    // what they hold once each, after the batch, however many of its events name them; a walk
    // that changes of the tree cut short is made again here, and the folder it covers is told as
    // changed: what happened there unwatched is found by walking it.
    bool collect(std::set<std::string>& changed);

    // The folders that hold no watch (the host's limit on watches, no /proc) and are still there,
    // none under another: what changes in them and under them is found only by walking them.
    const platform::SlashPathSet& unwatched() const { return m_unwatched; }

    // False when some folder is not watched: one could not be (unwatched()), or a walk was cut
    // short and is still to be made again by the next collect().
    bool complete() const { return m_unwatched.empty() && m_toWalk.empty(); }

private:
    // A folder's watch as added: whether it took one, and its mode as it had to be opened to its
    // owner for that.
    struct Watch {
        bool added = false;
        // The host had no room for it (its limit on watches): none under it can take one either.
        bool noRoom = false;
        std::optional<platform::WidenedMode> shut;
        // The shut folder, open since before its mode was widened: its mode goes back through it.
        platform::UniqueFd opened;
    };

    void walkPending(std::set<std::string>& changed);
    void watchTree(const std::string& relative);
    void watchBelow(int folder, const std::string& relative);
    Watch watchFolder(int parent, const std::string& name, const std::string& relative);
    int addWatch(const std::string& path, std::uint32_t events);
    void record(int wd, const std::string& relative);
    void forget(int wd, const std::string& relative);
    void forgetTree(const std::string& relative);
    void noteUnwatched(const std::string& relative);
    // The shut folder's mode is back, or someone else's.
    void shutAgain(const std::string& relative) const;

    platform::UniqueFd m_root;
    platform::UniqueFd m_fd;
    AddWatch m_addWatch;
    platform::WideningNotes m_notes;
    // Each watch's folder, and the watch of each folder.
    std::unordered_map<int, std::string> m_paths;
    std::map<std::string, int> m_watches;
    // The folders to walk at the end of the collection: those made or moved in, and those whose
    // walks were cut short.
    platform::SlashPathSet m_toWalk;
    // None under another: a walk of one covers what lies under it.
    platform::SlashPathSet m_unwatched;
    // Only while the constructor runs.
    const Progress* m_progress = nullptr;
};

}  // namespace pelko::guest
