#pragma once
// What changed in the guest's working folder, told by the kernel (inotify) rather than found by
// walking the folder: a watch on every folder, added as folders appear.

#include "platform/files/OpenFolder.h"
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

    // Watches the folder and every folder under it, however deep, reached from the folder as it was
    // opened and never through a link. Throws GuestError when inotify is missing. Watches are added
    // through `addWatch` (none: the kernel's).
    explicit GuestFileWatcher(const platform::OpenFolder& root, AddWatch addWatch = {});

    // Readable when changes are waiting to be collected.
    int fd() const { return m_fd.get(); }

    // Adds the relative paths that changed since the last call ("" when the kernel lost track,
    // meaning everything). Never blocks. A walk that changes of the tree cut short is made again
    // here, and the folder it covers is told as changed: what happened there unwatched is found by
    // walking it.
    void collect(std::set<std::string>& changed);

    // False when some folder is not watched: one could not be (the host's limit on watches, no
    // /proc), or a walk was cut short and is still to be made again. Its changes are then found
    // only by walking the whole folder.
    bool complete() const { return m_complete && m_walkAgain.empty(); }

private:
    // A folder's watch as added: whether it took one, and its mode as it had to be opened to its
    // owner for that.
    struct Watch {
        bool added = false;
        std::optional<platform::WidenedMode> shut;
    };

    void watchTree(const std::string& relative);
    void watchBelow(int folder, const std::string& relative);
    Watch watchFolder(int parent, const std::string& name, const std::string& relative);
    int addWatch(const std::string& path, std::uint32_t events);
    void record(int wd, const std::string& relative);
    void forget(int wd, const std::string& relative);
    void forgetTree(const std::string& relative);

    platform::UniqueFd m_root;
    platform::UniqueFd m_fd;
    AddWatch m_addWatch;
    // Each watch's folder, and the watch of each folder.
    std::unordered_map<int, std::string> m_paths;
    std::map<std::string, int> m_watches;
    // The folders whose walks were cut short.
    std::set<std::string> m_walkAgain;
    bool m_complete = true;
};

}  // namespace pelko::guest
