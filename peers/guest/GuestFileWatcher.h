#pragma once
// What changed in the guest's working folder, told by the kernel (inotify) rather than found by
// walking the folder: a watch on every folder, added as folders appear.

#include "platform/files/UniqueFd.h"

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>

namespace pelko::guest {

class GuestFileWatcher {
public:
    // Watches the folder and every folder under it. Throws GuestError when inotify is missing.
    explicit GuestFileWatcher(std::filesystem::path root);

    // Readable when changes are waiting to be collected.
    int fd() const { return m_fd.get(); }

    // Adds the relative paths that changed since the last call ("" when the kernel lost track,
    // meaning everything). Never blocks.
    void collect(std::set<std::string>& changed);

    // False when some folder could not be watched (the host's limit on watches was reached): its
    // changes are then found only by walking the whole folder.
    bool complete() const { return m_complete; }

private:
    void watchTree(const std::string& relative);
    void forgetTree(const std::string& relative);
    bool watches(const std::string& relative) const;

    std::filesystem::path m_root;
    platform::UniqueFd m_fd;
    std::unordered_map<int, std::string> m_paths;
    bool m_complete = true;
};

}  // namespace pelko::guest
