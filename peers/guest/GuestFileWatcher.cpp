// inotify watches over a folder tree, following folders that are made, moved and removed.
#include "peers/guest/GuestFileWatcher.h"

#include "peers/guest/GuestError.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/SlashPath.h"
#include "platform/files/WidenedFolders.h"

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

// What one collection reads at most: its walks and the commit after it come before the rest, so a
// stream of changes that never ends is written back as it goes.
constexpr int kReadsPerBatch = 16;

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

// Whether the entry is gone or no folder now: a watch it could not take is then no gap, the
// folder that held it tells what became of it.
bool noFolderNow(int parent, const std::string& name) {
    struct stat status {};
    return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
               ? errno == ENOENT || errno == ENOTDIR
               : !S_ISDIR(status.st_mode);
}

}  // namespace

GuestFileWatcher::GuestFileWatcher(const platform::OpenFolder& root, AddWatch addWatch,
                                   const Progress& progress, platform::WideningNotes notes)
    : m_root(::fcntl(root.descriptor(), F_DUPFD_CLOEXEC, 0)),
      m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      m_addWatch(std::move(addWatch)),
      m_notes(std::move(notes)) {
    if (!m_root || !m_fd)
        throw GuestError::internal(
            "The guest's folder cannot be watched: " + std::string(std::strerror(errno)) + ".");
    // A start waits for the guest as long as it moves: a watch per folder of a large tree takes a
    // while.
    m_progress = progress ? &progress : nullptr;
    watchTree("");
    m_progress = nullptr;
}

int GuestFileWatcher::addWatch(const std::string& path, std::uint32_t events) {
    return m_addWatch ? m_addWatch(m_fd.get(), path, events)
                      : ::inotify_add_watch(m_fd.get(), path.c_str(), events);
}

void GuestFileWatcher::record(int wd, const std::string& relative) {
    // A folder watched again under another path (moved meanwhile) keeps its watch.
    const auto [known, added] = m_paths.try_emplace(wd, relative);
    if (!added && known->second != relative) {
        forget(wd, known->second);
        known->second = relative;
    }
    m_watches[relative] = wd;
    m_unwatched.erase(relative);
}

void GuestFileWatcher::noteUnwatched(const std::string& relative) {
    // Walking it covers what lies under it.
    platform::insertOutermost(m_unwatched, relative);
}

void GuestFileWatcher::forget(int wd, const std::string& relative) {
    // The path may name a newer folder's watch by now.
    if (const auto watch = m_watches.find(relative); watch != m_watches.end() && watch->second == wd)
        m_watches.erase(watch);
}

GuestFileWatcher::Watch GuestFileWatcher::watchFolder(int parent, const std::string& name,
                                                      const std::string& relative) {
    if (m_progress)
        (*m_progress)();
    const std::string path = descriptorPath(parent, name);
    int wd = addWatch(path, kEvents);
    // A folder the guest shut (mode 000, 300) takes a watch only while it can be read; the watch
    // stays when its mode is put back, and tells what the guest still does in it.
    Watch watch;
    if (wd < 0 && errno == EACCES) {
        watch.shut = platform::WidenedMode::widenOpen(parent, name, S_IRUSR | S_IXUSR,
                                                      m_notes.noting(relative), watch.opened);
        if (watch.shut)
            wd = addWatch(path, kEvents);
    }
    watch.added = wd >= 0;
    watch.noRoom = !watch.added && errno == ENOSPC;
    if (watch.added)
        record(wd, relative);
    else if (!noFolderNow(parent, name))
        noteUnwatched(relative);
    return watch;
}

void GuestFileWatcher::shutAgain(const std::string& relative) const {
    m_notes.done(relative);
}

void GuestFileWatcher::watchTree(const std::string& relative) {
    // Watching first, listing after: whatever appears in between is told by the watch.
    if (relative.empty()) {
        // The root as the disk writer opened it: the descriptor's path leads to it.
        if (m_progress)
            (*m_progress)();
        const int wd = addWatch(descriptorPath(m_root.get()), kEvents & ~IN_DONT_FOLLOW);
        if (wd < 0) {
            noteUnwatched(relative);
            return;
        }
        record(wd, relative);
        watchBelow(m_root.get(), relative);
        return;
    }
    const auto slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Gone meanwhile, or under what is no folder now: its own events tell. Out of reach otherwise
    // (no descriptor left, a folder on the way shut): it is tried again.
    const platform::UniqueFd parent =
        reachFolder(m_root.get(), slash == std::string::npos ? std::string() : relative.substr(0, slash));
    if (!parent) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
            m_toWalk.insert(relative);
        return;
    }
    Watch watch = watchFolder(parent.get(), name, relative);
    // Held to put the mode back through: a link swapped in meanwhile leads nowhere.
    const platform::UniqueFd folder =
        !watch.added   ? platform::UniqueFd()
        : watch.opened ? std::move(watch.opened)
                       : platform::UniqueFd(::openat(parent.get(), name.c_str(),
                                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder)
        watchBelow(folder.get(), relative);
    else if (watch.added && !noFolderNow(parent.get(), name))
        m_toWalk.insert(relative);
    if (watch.shut && folder)
        watch.shut->putBack(folder.get());
    else if (watch.shut && watch.opened)
        watch.shut->putBack(watch.opened.get());
    else if (watch.shut)
        watch.shut->putBackAt(parent.get(), name);
    if (watch.shut)
        shutAgain(relative);
}

void GuestFileWatcher::watchBelow(int folder, const std::string& relative) {
    // The shut folders opened on the way down, each shut again once the walk leaves it, or at once
    // when the walk could not go into it after all.
    platform::WidenedFolders opened(
        platform::WideningNotes{{}, [this](const std::string& path) { shutAgain(path); }});
    const platform::FolderTreeWalk walk(
        {.unreadable = platform::FolderTreeWalk::Unreadable::passedOver,
         .visit =
             [&](const platform::FolderTreeWalk::Entry& entry) {
                 if (S_ISDIR(entry.status.st_mode)) {
                     const std::string name(entry.name);
                     const std::string path(entry.path);
                     Watch watch = watchFolder(entry.folder, name, path);
                     if (watch.noRoom) {
                         // Past the host's limit on watches no folder under it takes one either: the
                         // walks of the unwatched folders cover it whole, and this walk leaves it.
                         if (watch.shut) {
                             if (watch.opened)
                                 watch.shut->putBack(watch.opened.get());
                             else
                                 watch.shut->putBackAt(entry.folder, name);
                             shutAgain(path);
                         }
                         return platform::FolderTreeWalk::notInside;
                     }
                     if (watch.shut)
                         opened.enter(entry.folder, name, path, *watch.shut, std::move(watch.opened));
                 }
                 return 0;
             },
         .leave =
             [&](const platform::FolderTreeWalk::Entry& entry) {
                 opened.leave(entry.path, entry.folder, std::string(entry.name));
                 return 0;
             },
         // A folder the walk could not go into or list through (no descriptor left, no memory), or
         // an entry it could not look at, may hold folders that took no watch: it is walked again.
         .passedOver =
             [&](const platform::FolderTreeWalk::Failure& passed) {
                 if (!passed.tooDeep())
                     m_toWalk.insert(passed.path);
             },
         // Only folders take watches: a file costs no look. A folder's names are read once, as the
         // walk enters it: coming back up from each of its folders costs no second read of its
         // listing, which a folder of many thousand folders would make the whole start's cost.
         .order = platform::FolderTreeWalk::Order::byName,
         .seen = platform::FolderTreeWalk::Seen::folders});
    // What lies deeper than any path the disk can hold stays unwatched: nothing there is written
    // back. A walk cut short otherwise (a folder moved out from under it) leaves the rest of the
    // tree unwatched: it is made again.
    const auto failure = walk.walk(folder, relative);
    opened.leaveUnder(relative);
    if (failure && !failure->tooDeep())
        m_toWalk.insert(relative);
}

void GuestFileWatcher::forgetTree(const std::string& relative) {
    platform::eraseAtOrUnder(m_unwatched, relative);
    const auto drop = [&](std::map<std::string, int>::iterator watch) {
        ::inotify_rm_watch(m_fd.get(), watch->second);
        m_paths.erase(watch->second);
        return m_watches.erase(watch);
    };
    if (const auto watch = m_watches.find(relative); watch != m_watches.end())
        drop(watch);
    const std::string prefix = relative + "/";
    for (auto watch = m_watches.lower_bound(prefix);
         watch != m_watches.end() && watch->first.starts_with(prefix);)
        watch = drop(watch);
}

bool GuestFileWatcher::collect(std::set<std::string>& changed) {
    alignas(inotify_event) char buffer[64 * 1024];
    bool more = false;
    for (int reads = 0;; ++reads) {
        if (reads == kReadsPerBatch) {
            more = true;
            break;
        }
        const ssize_t length = ::read(m_fd.get(), buffer, sizeof(buffer));
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // The folders made meanwhile were lost with the rest: all is walked again.
                m_toWalk.insert("");
                continue;
            }
            const auto folder = m_paths.find(event->wd);
            if (folder == m_paths.end())
                continue;
            if (event->mask & IN_IGNORED) {
                forget(folder->first, folder->second);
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
                    m_toWalk.insert(path);
                else if (event->mask & (IN_MOVED_FROM | IN_DELETE))
                    forgetTree(path);
                else if ((event->mask & IN_ATTRIB) && event->len > 0 && !m_watches.count(path))
                    // A folder the guest had shut (mode 000) cannot be watched until it opens it.
                    m_toWalk.insert(path);
            }
        }
    }
    walkPending(changed);
    return more;
}

void GuestFileWatcher::walkPending(std::set<std::string>& changed) {
    // Each tree once, as it stands now, whatever became of it on the way; a walk of a folder
    // covers the folders under it, which come right after it.
    const platform::SlashPathSet toWalk = std::exchange(m_toWalk, {});
    const std::string* walked = nullptr;
    for (const std::string& relative : toWalk) {
        if (walked && platform::isAtOrUnder(relative, *walked))
            continue;
        watchTree(relative);
        changed.insert(relative);
        walked = &relative;
    }
}

}  // namespace pelko::guest
