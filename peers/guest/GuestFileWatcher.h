#pragma once
// What changed in the guest's working folder, told by the kernel (inotify) rather than found by
// walking the folder: a watch on every folder, added as folders appear.

#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace pelko::guest {

class GuestFileWatcher {
public:
    // Watches the folder and every folder under it, however deep, reached from the folder as it was
    // opened and never through a link. Throws GuestError when inotify is missing.
    explicit GuestFileWatcher(const platform::OpenFolder& root);

    // Readable when changes are waiting to be collected.
    int fd() const { return m_fd.get(); }

    // Adds the relative paths that changed since the last call ("" when the kernel lost track,
    // meaning everything). Never blocks.
    void collect(std::set<std::string>& changed);

    // False when some folder could not be watched (the host's limit on watches was reached): its
    // changes are then found only by walking the whole folder.
    bool complete() const { return m_complete; }

private:
    // A folder's watch as added: whether it took one, and the mode the folder had when it had to
    // be opened to its owner for that.
    struct Watch {
        bool added = false;
        std::optional<mode_t> shut;
    };

    void watchTree(const std::string& relative);
    void watchBelow(int folder, const std::string& relative);
    Watch watchFolder(int parent, const std::string& name, const std::string& relative);
    bool record(int wd, const std::string& relative);
    void forgetTree(const std::string& relative);
    bool watches(const std::string& relative) const;

    platform::UniqueFd m_root;
    platform::UniqueFd m_fd;
    std::unordered_map<int, std::string> m_paths;
    bool m_complete = true;
};

}  // namespace pelko::guest
