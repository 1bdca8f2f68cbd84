// A commit's walk: the working copy's folders from one down, each entry brought up to date as it is
// met and what the index holds that the walk passed over erased, shut folders opened on the way.
#include "platform/guestdisk/GuestDiskStoreCommit.h"

#include "platform/files/FolderTreeWalk.h"
#include "platform/files/SlashPath.h"
#include "platform/files/WidenedFolders.h"
#include "platform/files/WidenedMode.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

using namespace guest_disk;

namespace {

std::string prefixOf(const std::string& folder) {
    return folder.empty() ? folder : folder + "/";
}

}  // namespace

// One walk below a folder. The folders it is in come in byte order of their names, which is the
// order of their entries in the index: an entry of the index that lies between two the walk met
// there is gone.
class GuestDiskStoreCommit::FolderWalk {
public:
    FolderWalk(GuestDiskStoreCommit& commit, const std::string& top, const SlashPathSet* only)
        : m_commit(commit),
          m_top(top),
          m_only(only),
          m_widened(WideningNotes{[&commit](const std::string& path, WidenedMode& mode) {
                                      return commit.noteWidened(path, mode);
                                  },
                                  [&commit](const std::string& path) { commit.forgetWidened(path); }}) {
        m_in.push_back({top, std::nullopt, !only, !only});
    }

    void run(const OpenFolder& here);
    // Not to be listed: what the disk holds of it stays. A folder that is gone is erased by its
    // own visit; one out of reach (no descriptor left, no memory) is named in the record, and the
    // whole working copy out of reach fails the commit. Of a walk to some folders only, the visits
    // of those it did not reach tell why.
    void unlisted(int error) const;

private:
    struct Folder {
        std::string path;
        // The name of the entry last met in it.
        std::optional<std::string> lastMet;
        // Listed whole: what the walk did not meet in it is gone.
        bool listed = true;
        // Visited with all it holds; not so a folder the walk goes through to reach those it is to
        // visit, where it meets nothing else.
        bool whole = true;
    };

    int visit(const FolderTreeWalk::Entry& entry);
    int leave(const FolderTreeWalk::Entry& entry);
    void passedOver(const FolderTreeWalk::Failure& passed);

    // Done with the folders below `parent` that the walk left no more (gone before it could go
    // in, or the walk ended there).
    void doneBelow(std::string_view parent);
    // The folder the walk is in that holds `path`.
    Folder& folderOf(std::string_view path) {
        doneBelow(OpenFolderChain::split(path).first);
        return m_in.back();
    }
    // Each entry met moves the folder's place on: what the index holds before it there is gone.
    void meet(Folder& folder, std::string_view name);
    // Goes into the folder `entry`, opened to this user when the guest shut it (000, 100): its own
    // mode is put back once the walk leaves it. False, errno set, when it cannot be opened.
    bool goInto(const FolderTreeWalk::Entry& entry, const std::string& path, const std::string& name, bool whole);
    // Whether the entry at `path` is one the walk is to visit, or lies in one; not so the folders
    // above those of a walk to some folders only.
    bool visited(const Folder& folder, const std::string& path) const {
        return !m_only || folder.whole || m_only->count(path);
    }
    // A walk to some folders only goes through the folders above them and into them alone; once
    // in one, everywhere under it.
    bool goesTo(std::string_view folderPath, std::string_view name);
    // What could not be looked at or listed stays as the disk holds it, named in the record.
    void leftUnread(const std::string& path, int error) {
        m_commit.m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, error);
    }

    GuestDiskStoreCommit& m_commit;
    const std::string& m_top;
    const SlashPathSet* m_only;
    // The folders the walk is in, the deepest last.
    std::vector<Folder> m_in;
    WidenedFolders m_widened;
    // The last folder found to lie in one to visit, as its entries come one after another.
    std::string m_lastInside;
    bool m_inside = false;
};

void GuestDiskStoreCommit::walkBelow(const std::string& top, const SlashPathSet* only) {
    FolderWalk walk(*this, top, only);
    const OpenFolder* here = m_folders.folder(top);
    const int injected = here ? m_disk.fault(GuestDiskCall::list) : 0;
    if (!here || injected != 0)
        return walk.unlisted(injected != 0 ? injected : errno);
    walk.run(*here);
}

void GuestDiskStoreCommit::FolderWalk::unlisted(int error) const {
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || m_only)
        return;
    if (m_top.empty())
        throw guestDiskError(m_commit.m_disk.path(), "cannot be written: its working copy cannot be read: " +
                                                         std::string(std::strerror(error)) + ".");
    m_commit.m_unstored.leaveUnstored(m_top, GuestDiskUnstoredReason::notRead, error);
}

void GuestDiskStoreCommit::FolderWalk::run(const OpenFolder& here) {
    const FolderTreeWalk walk(
        {.unreadable = FolderTreeWalk::Unreadable::passedOver,
         .visit = [this](const FolderTreeWalk::Entry& entry) { return visit(entry); },
         .leave = [this](const FolderTreeWalk::Entry& entry) { return leave(entry); },
         .passedOver = [this](const FolderTreeWalk::Failure& passed) { passedOver(passed); },
         // A step changes no entry but its own (a mode widened and put back, a file read): the
         // entries are looked at ahead.
         .order = FolderTreeWalk::Order::byName,
         .seen = FolderTreeWalk::Seen::everyEntry,
         .looks = FolderTreeWalk::Looks::ahead,
         .narrowing = m_only
                          ? FolderTreeWalk::Narrowing([this](std::string_view folder, std::string_view name) {
                                return goesTo(folder, name);
                            })
                          : FolderTreeWalk::Narrowing()});
    const auto failure = walk.walk(here.descriptor(), m_top);
    doneBelow(m_top);
    if (failure && !failure->tooDeep() && m_only) {
        // Cut short in a folder it was visiting, which is not listed whole: the record names it.
        const auto cut = m_only->upper_bound(failure->path);
        if (cut != m_only->begin() && isAtOrUnder(failure->path, *std::prev(cut)))
            leftUnread(*std::prev(cut), failure->error);
        return;
    }
    if (failure && !failure->tooDeep())
        return unlisted(failure->error);
    if (m_in.back().listed)
        m_commit.eraseUnmet(prefixOf(m_top), m_in.back().lastMet, std::nullopt);
}

int GuestDiskStoreCommit::FolderWalk::visit(const FolderTreeWalk::Entry& entry) {
    const std::string path(entry.path);
    const std::string name(entry.name);
    Folder& folder = folderOf(path);
    if (!visited(folder, path)) {
        // What stands above a folder to visit is no folder now: that visit tells.
        if (!S_ISDIR(entry.status.st_mode) || !goInto(entry, path, name, false))
            return FolderTreeWalk::notInside;
        return 0;
    }
    if (!folder.whole)
        insertOutermost(m_commit.m_visited, path);
    meet(folder, name);
    if (const int error = m_commit.m_disk.fault(GuestDiskCall::look)) {
        m_commit.m_progress();
        leftUnread(path, error);
        return FolderTreeWalk::notInside;
    }
    if (!m_commit.takeEntry(path, entry.status, entry.folder, name) || m_commit.m_lookedAtAlready.count(path))
        return FolderTreeWalk::notInside;
    if (const int error = m_commit.m_disk.fault(GuestDiskCall::list)) {
        leftUnread(path, error);
        return FolderTreeWalk::notInside;
    }
    // A folder the guest shut (000, 100) is still the guest's: opened to read it, its own mode put
    // back once the walk leaves it.
    if (!goInto(entry, path, name, true)) {
        leftUnread(path, errno);
        return FolderTreeWalk::notInside;
    }
    return 0;
}

int GuestDiskStoreCommit::FolderWalk::leave(const FolderTreeWalk::Entry& entry) {
    doneBelow(entry.path);
    const Folder& folder = m_in.back();
    if (folder.listed)
        m_commit.eraseUnmet(prefixOf(folder.path), folder.lastMet, std::nullopt);
    const std::string name(entry.name);
    struct stat status {};
    if (m_widened.leave(folder.path, entry.folder, name) &&
        ::fstatat(entry.folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        m_commit.m_ownChanges[folder.path] = stampOf(status);
    m_in.pop_back();
    return 0;
}

void GuestDiskStoreCommit::FolderWalk::passedOver(const FolderTreeWalk::Failure& passed) {
    if (passed.tooDeep()) {
        meet(folderOf(passed.path), OpenFolderChain::split(passed.path).second);
        m_commit.m_progress();
        m_commit.m_unstored.leaveUnstored(passed.path, GuestDiskUnstoredReason::pathTooLong);
        return;
    }
    // The folder the walk is in, not listed whole: what it did not meet may be there. Above the
    // folders to visit, what it did not reach is visited on its own.
    if (!m_in.empty() && m_in.back().path == passed.path) {
        m_in.back().listed = false;
        if (!m_in.back().whole)
            return;
        if (passed.path.empty())
            unlisted(passed.error);
        else
            leftUnread(passed.path, passed.error);
        return;
    }
    // An entry that could not be looked at: the disk keeps what it had.
    Folder& folder = folderOf(passed.path);
    if (!visited(folder, passed.path))
        return;
    if (!folder.whole)
        insertOutermost(m_commit.m_visited, passed.path);
    meet(folder, OpenFolderChain::split(passed.path).second);
    m_commit.m_progress();
    leftUnread(passed.path, passed.error);
}

void GuestDiskStoreCommit::FolderWalk::doneBelow(std::string_view parent) {
    m_widened.leaveUnder(parent);
    while (m_in.size() > 1 && m_in.back().path != parent)
        m_in.pop_back();
}

void GuestDiskStoreCommit::FolderWalk::meet(Folder& folder, std::string_view name) {
    std::optional<std::string> met{std::string(name)};
    if (folder.listed)
        m_commit.eraseUnmet(prefixOf(folder.path), folder.lastMet, met);
    folder.lastMet = std::move(met);
}

bool GuestDiskStoreCommit::FolderWalk::goInto(const FolderTreeWalk::Entry& entry, const std::string& path,
                                              const std::string& name, bool whole) {
    if (!m_widened.widen(entry.folder, name, path, S_IRUSR | S_IXUSR))
        return false;
    m_in.push_back({path, std::nullopt, whole, whole});
    return true;
}

bool GuestDiskStoreCommit::FolderWalk::goesTo(std::string_view folderPath, std::string_view name) {
    if (m_inside && isAtOrUnder(folderPath, m_lastInside))
        return true;
    if (isAtOrUnderAny(*m_only, folderPath)) {
        m_lastInside = folderPath;
        m_inside = true;
        return true;
    }
    return isAtOrAboveAny(*m_only, folderPath.empty()
                                       ? std::string(name)
                                       : std::string(folderPath) + "/" + std::string(name));
}

void GuestDiskStoreCommit::eraseUnmet(const std::string& prefix, const std::optional<std::string>& after,
                                      const std::optional<std::string>& before) {
    std::vector<std::string> gone;
    auto it = after ? placeOf(prefix + *after, true) : placeOf(prefix);
    while (it != m_state.index.end() && it->first.starts_with(prefix)) {
        const std::string_view path = it->first;
        const auto slash = path.find('/', prefix.size());
        if (slash != std::string_view::npos) {
            // What a folder of the index holds: past it, to the folder's next entry ('0' follows '/').
            it = placeOf(std::string(path.substr(0, slash)) + '0');
            continue;
        }
        if (before && path.compare(prefix.size(), std::string::npos, *before) >= 0)
            break;
        gone.emplace_back(path);
        ++it;
    }
    for (const std::string& path : gone)
        erase(path);
}

}  // namespace pelko::platform
