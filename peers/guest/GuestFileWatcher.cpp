// inotify watches over a folder tree, following folders that are made, moved and removed.
#include "peers/guest/GuestFileWatcher.h"

#include "peers/guest/GuestError.h"
#include "platform/files/FolderTreeWalk.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace pelko::guest {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                  IN_EXCL_UNLINK;

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    return name.empty() ? folder : folder + "/" + name;
}

// How inotify reaches the folder open as `folder`, or its entry `name`, by a path that stays short
// however deep the tree goes and never passes a link of the tree.
std::string descriptorPath(int folder, const std::string& name = {}) {
    const std::string path = "/proc/self/fd/" + std::to_string(folder);
    return name.empty() ? path : path + "/" + name;
}

// The folder at the relative path, reached one real folder at a time from `root` with two
// descriptors at most, each only searched (as a path would be), not read: a folder the guest may
// search but not read (300) is passed as a path would pass it.
platform::UniqueFd reachFolder(int root, const std::string& relative) {
    platform::UniqueFd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (std::size_t start = 0; folder && start < relative.size();) {
        const auto slash = std::min(relative.find('/', start), relative.size());
        const std::string name = relative.substr(start, slash - start);
        folder = platform::UniqueFd(
            ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
    return folder;
}

// Gives a folder opened to be watched its own mode back, unless the guest gave it a mode of its own
// meanwhile.
void putBack(int parent, const std::string& name, mode_t before) {
    struct stat now {};
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        (now.st_mode & 07777) == (before | S_IRUSR | S_IXUSR))
        ::fchmodat(parent, name.c_str(), before, 0);
}

}  // namespace

GuestFileWatcher::GuestFileWatcher(const platform::OpenFolder& root)
    : m_root(::fcntl(root.descriptor(), F_DUPFD_CLOEXEC, 0)), m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!m_root || !m_fd)
        throw GuestError::internal(
            "The guest's folder cannot be watched: " + std::string(std::strerror(errno)) + ".");
    watchTree("");
}

bool GuestFileWatcher::record(int wd, const std::string& relative) {
    if (wd >= 0)
        m_paths[wd] = relative;
    else if (errno == ENOSPC || errno == ENOMEM)
        m_complete = false;
    return wd >= 0;
}

GuestFileWatcher::Watch GuestFileWatcher::watchFolder(int parent, const std::string& name,
                                                      const std::string& relative) {
    const std::string path = descriptorPath(parent, name);
    int wd = ::inotify_add_watch(m_fd.get(), path.c_str(), kEvents);
    // A folder the guest shut (mode 000, 300) takes a watch only while it can be read; the watch
    // stays when its mode is put back, and tells what the guest still does in it.
    Watch watch;
    if (wd < 0 && errno == EACCES) {
        watch.shut = platform::OpenFolder::grantOwnerAt(parent, name, S_IRUSR | S_IXUSR);
        if (watch.shut)
            wd = ::inotify_add_watch(m_fd.get(), path.c_str(), kEvents);
    }
    watch.added = record(wd, relative);
    return watch;
}

void GuestFileWatcher::watchTree(const std::string& relative) {
    // Watching first, listing after: whatever appears in between is told by the watch.
    if (relative.empty()) {
        // The root as the disk writer opened it: the descriptor's path leads to it.
        if (record(::inotify_add_watch(m_fd.get(), descriptorPath(m_root.get()).c_str(), kEvents & ~IN_DONT_FOLLOW),
                   relative))
            watchBelow(m_root.get(), relative);
        return;
    }
    const auto slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Gone meanwhile, or under what is no folder now: its own events tell.
    const platform::UniqueFd parent =
        reachFolder(m_root.get(), slash == std::string::npos ? std::string() : relative.substr(0, slash));
    if (!parent)
        return;
    const Watch watch = watchFolder(parent.get(), name, relative);
    if (watch.added)
        if (const platform::UniqueFd folder(
                ::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            folder)
            watchBelow(folder.get(), relative);
    if (watch.shut)
        putBack(parent.get(), name, *watch.shut);
}

void GuestFileWatcher::watchBelow(int folder, const std::string& relative) {
    // The shut folders opened on the way down, the deepest last, each shut again once the walk
    // leaves it. One the walk could not go into after all is left as opened.
    std::vector<std::pair<std::string, mode_t>> opened;
    const platform::FolderTreeWalk walk(
        platform::FolderTreeWalk::Unreadable::passedOver,
        [&](const platform::FolderTreeWalk::Entry& entry) {
            if (S_ISDIR(entry.status.st_mode))
                if (const auto shut = watchFolder(entry.folder, std::string(entry.name), std::string(entry.path)).shut)
                    opened.emplace_back(entry.path, *shut);
            return 0;
        },
        [&](const platform::FolderTreeWalk::Entry& entry) {
            while (!opened.empty() && opened.back().first.size() > entry.path.size())
                opened.pop_back();
            if (!opened.empty() && opened.back().first == entry.path) {
                putBack(entry.folder, std::string(entry.name), opened.back().second);
                opened.pop_back();
            }
            return 0;
        });
    // What lies deeper than any path the disk can hold stays unwatched: nothing there is written
    // back.
    walk.walk(folder, relative);
}

bool GuestFileWatcher::watches(const std::string& relative) const {
    return std::any_of(m_paths.begin(), m_paths.end(), [&](const auto& watch) { return watch.second == relative; });
}

void GuestFileWatcher::forgetTree(const std::string& relative) {
    const std::string prefix = relative + "/";
    for (auto it = m_paths.begin(); it != m_paths.end();) {
        if (it->second == relative || it->second.starts_with(prefix)) {
            ::inotify_rm_watch(m_fd.get(), it->first);
            it = m_paths.erase(it);
        } else {
            ++it;
        }
    }
}

void GuestFileWatcher::collect(std::set<std::string>& changed) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(m_fd.get(), buffer, sizeof(buffer));
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                changed.insert("");
                continue;
            }
            const auto folder = m_paths.find(event->wd);
            if (folder == m_paths.end())
                continue;
            if (event->mask & IN_IGNORED) {
                m_paths.erase(folder);
                continue;
            }
            const std::string path =
                join(folder->second, event->len > 0 ? std::string(event->name) : std::string());
            if (path.empty()) {
                // The root itself: only its permissions or its removal, neither a guest's change.
                continue;
            }
            changed.insert(path);
            if (event->mask & IN_ISDIR) {
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    watchTree(path);
                else if (event->mask & IN_MOVED_FROM)
                    forgetTree(path);
                else if ((event->mask & IN_ATTRIB) && event->len > 0 && !watches(path))
                    // A folder the guest had shut (mode 000) cannot be watched until it opens it.
                    watchTree(path);
            }
        }
    }
}

}  // namespace pelko::guest
