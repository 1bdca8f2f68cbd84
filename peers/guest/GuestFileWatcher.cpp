// inotify watches over a folder tree, following folders that are made, moved and removed.
#include "peers/guest/GuestFileWatcher.h"

#include "peers/guest/GuestError.h"
#include "platform/files/OpenFolder.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pelko::guest {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                  IN_EXCL_UNLINK;

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    return name.empty() ? folder : folder + "/" + name;
}

}  // namespace

GuestFileWatcher::GuestFileWatcher(fs::path root)
    : m_root(std::move(root)), m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!m_fd)
        throw GuestError::internal(
            "The guest's folder cannot be watched: " + std::string(std::strerror(errno)) + ".");
    watchTree("");
}

void GuestFileWatcher::watchTree(const std::string& relative) {
    // Watching first, listing after: whatever appears in between is told by the watch.
    const fs::path folder = relative.empty() ? m_root : m_root / relative;
    int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), kEvents);
    // A folder the guest shut (mode 000, 300) takes a watch only while it can be read; the watch
    // stays when its mode is put back, and tells what the guest still does in it.
    std::optional<platform::OpenFolder> parent;
    std::optional<mode_t> shut;
    if (wd < 0 && errno == EACCES && !relative.empty()) {
        parent = platform::OpenFolder::open(folder.parent_path());
        shut = parent ? parent->grantOwner(folder.filename().string(), S_IRUSR | S_IXUSR) : std::nullopt;
        if (shut)
            wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), kEvents);
    }
    if (wd >= 0) {
        m_paths[wd] = relative;
        std::error_code error;
        for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
             it.increment(error))
            if (it->is_directory(error) && !it->is_symlink(error))
                watchTree(join(relative, it->path().filename().string()));
    } else if (errno == ENOSPC || errno == ENOMEM) {
        m_complete = false;
    }
    // Put back unless the guest gave it a mode of its own meanwhile.
    if (shut)
        if (const auto now = parent->entryStatus(folder.filename().string());
            now && (now->st_mode & 07777) == (*shut | S_IRUSR | S_IXUSR))
            parent->setMode(folder.filename().string(), *shut);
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
