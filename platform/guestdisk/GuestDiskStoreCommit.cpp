// A commit's visits: which entries of the working copy it looks at, each brought up to date in the
// state's index as it is met, and the index's entries put and erased.
#include "platform/guestdisk/GuestDiskStoreCommit.h"

#include "platform/files/SlashPath.h"
#include "platform/files/WidenedMode.h"
#include "platform/guestdisk/GuestDiskHashing.h"

#include <sys/stat.h>

#include <cerrno>

namespace pelko::platform {

using namespace guest_disk;

GuestDiskStoreCommit::GuestDiskStoreCommit(const GuestDiskStoreFile& disk, GuestDiskState& state,
                                           const GuestDiskBounds& bounds, GuestDiskWidenedNotes& widened,
                                           const OpenFolder& root, GuestDiskWriters writers,
                                           Progress progress)
    : m_disk(disk),
      m_root(root),
      m_state(state),
      m_bounds(bounds),
      m_widened{widened, {}},
      m_folders(root, S_IRUSR | S_IXUSR,
                [this](const std::string& path, const struct stat& status) {
                    m_ownChanges[path] = stampOf(status);
                },
                {[this](const std::string& path, WidenedMode& mode) { return noteWidened(path, mode); },
                 [this](const std::string& path) { forgetWidened(path); }}),
      m_writers(writers),
      m_progress(progress ? std::move(progress) : Progress([] {})),
      m_buffer(kChunk),
      m_unstored(disk),
      m_atLastGeneration(state.current &&
                         state.current->first.generation >= GuestDiskStoreFile::lastGeneration) {}

bool GuestDiskStoreCommit::noteWidened(const std::string& path, WidenedMode& mode) {
    // Every entry, also one the disk holds with the mode it has: a start that keeps the working
    // copy takes the guest's modes from the record alone, never from the disk.
    if (m_disk.fault(GuestDiskCall::record) != 0 || !m_widened.notes.note(path, mode))
        return false;
    m_widened.paths.insert(path);
    return true;
}

void GuestDiskStoreCommit::forgetWidened(const std::string& path) {
    if (const auto noted = m_widened.paths.find(path); noted != m_widened.paths.end()) {
        m_widened.paths.erase(noted);
        m_widened.notes.forget(path);
    }
}

GuestDiskOwnChanges GuestDiskStoreCommit::ownChanges() {
    m_folders.clear();
    return std::move(m_ownChanges);
}

void GuestDiskStoreCommit::visit(const std::string& path) {
    // The whole folder is looked at once: a file visited twice in a commit would be written twice
    // when its stamp is too fresh to trust.
    if (m_visitedAll)
        return;
    if (path.empty()) {
        m_visitedAll = true;
        walkBelow(path);
        return;
    }
    if (!isPlainRelativePath(path) || visitedAlready(path))
        return;
    if (std::string taken = visitedAs(path); taken != path) {
        visit(taken);
        return;
    }
    insertOutermost(m_visited, path);
    if (visitEntry(path))
        walkBelow(path);
}

void GuestDiskStoreCommit::visit(const std::set<std::string>& changed, const SlashPathSet& folders) {
    if (changed.count("") || folders.count("")) {
        visit("");
        return;
    }
    // Each as a visit takes it, none under another.
    SlashPathSet asked;
    for (const std::string& path : changed)
        if (isPlainRelativePath(path))
            insertOutermost(asked, visitedAs(path));
    // What the walk cannot go to (a path longer than the disk keeps) is visited on its own, and
    // what a path asked for holds is visited with it.
    SlashPathSet walked;
    std::vector<std::string> alone;
    for (const std::string& folder : folders) {
        if (!isPlainRelativePath(folder) || folder.size() > guestPathLimit)
            alone.push_back(folder);
        else if (const std::string taken = visitedAs(folder); !isAtOrUnderAny(asked, taken))
            insertOutermost(walked, taken);
    }
    if (!walked.empty() && !m_visitedAll)
        walkBelow("", &walked);
    // What the walk did not meet (gone, or out of its reach) is visited on its own, which tells why.
    for (const std::string& folder : walked)
        visit(folder);
    for (const std::string& folder : alone)
        visit(folder);
    for (const std::string& path : changed)
        visit(path);
}

bool GuestDiskStoreCommit::visitedAlready(const std::string& path) const {
    return isAtOrUnderAny(m_visited, path);
}

std::string GuestDiskStoreCommit::visitedAs(const std::string& path) const {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto folder = m_state.index.find(path.substr(0, slash));
        if (folder == m_state.index.end() || folder->second.type != GuestDiskEntry::Type::folder)
            return path.substr(0, slash);
    }
    return path;
}

void GuestDiskStoreCommit::revisitUnstored() {
    const auto revisit = [this](const std::string& path) { visit(path); };
    if (m_visitedAll)
        m_unstored.revisit({""}, revisit);
    else
        m_unstored.revisit(m_visited, revisit);
}

bool GuestDiskStoreCommit::visitEntry(const std::string& path) {
    if (path.size() > guestPathLimit) {
        m_progress();
        m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::pathTooLong);
        return false;
    }
    const auto [folderPath, nameInFolder] = OpenFolderChain::split(path);
    const std::string name(nameInFolder);
    const OpenFolder* parent = m_folders.folder(folderPath);
    const int injected = parent ? m_disk.fault(GuestDiskCall::look) : 0;
    const auto found = parent && injected == 0 ? parent->entryStatus(name) : std::nullopt;
    if (!found) {
        m_progress();
        const int error = injected != 0 ? injected : errno;
        // Gone, or under what is no folder now (a link): the disk no longer holds it. Out of
        // reach otherwise (no descriptor left, no memory): the disk keeps what it had, and the
        // record names it, so that the stop says so and a start keeps it.
        if (error == ENOENT || error == ENOTDIR || error == ELOOP)
            erase(path);
        else
            m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, error);
        return false;
    }
    return takeEntry(path, *found, parent->descriptor(), name);
}

bool GuestDiskStoreCommit::takeEntry(const std::string& path, const struct stat& status, int folder,
                                     const std::string& name) {
    m_progress();
    if (!isKept(status.st_mode)) {
        // The disk holds folders, files and links only: what it held here is no longer the guest's,
        // and the record names the entry, so that the stop says so and a start keeps it.
        erase(path);
        m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notStorable);
        return false;
    }
    auto known = entryAt(path);
    if (known != m_state.index.end() && known->second.type != typeOf(status.st_mode)) {
        erase(path);
        known = m_state.index.end();
    }
    if (S_ISDIR(status.st_mode)) {
        GuestDiskEntry entry;
        entry.type = GuestDiskEntry::Type::folder;
        entry.mode = status.st_mode & 07777;
        if ((known == m_state.index.end() || known->second.mode != entry.mode) && !put(path, entry))
            return false;
        return true;
    } else if (S_ISLNK(status.st_mode)) {
        GuestDiskEntry link;
        link.type = GuestDiskEntry::Type::link;
        link.mode = status.st_mode & 07777;
        const int injected = m_disk.fault(GuestDiskCall::link);
        const auto target = injected == 0 ? OpenFolder::linkTargetAt(folder, name) : std::nullopt;
        if (!target) {
            const int error = injected != 0 ? injected : errno;
            // Gone, or no link any more meanwhile: its own visit follows. Not to be read (no
            // memory, no permission, the host failed): the disk keeps what it had, and the record
            // names it.
            if (error == ENOENT || error == ENOTDIR || error == EINVAL)
                erase(path);
            else
                m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, error);
        } else if (target->size() > guestPathLimit) {
            m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::targetTooLong);
        } else if (known == m_state.index.end() || known->second.target != *target) {
            link.target = *target;
            put(path, std::move(link));
        }
    } else if (known == m_state.index.end() || !matches(known->second, EntryStatus(status))) {
        updateFile(folder, name, path);
    }
    return false;
}
bool GuestDiskStoreCommit::fitsBounds(const std::string& path, const GuestDiskEntry& entry) const {
    std::size_t itemsThen = m_state.items + guestDiskEntryItems(entry);
    std::uint64_t bytesThen = m_state.indexBytes + guestDiskEntryBytes(path, entry);
    std::uint64_t memoryThen = m_state.memory + guestDiskEntryMemory(path, entry);
    if (const auto known = m_state.index.find(path); known != m_state.index.end()) {
        itemsThen -= guestDiskEntryItems(known->second);
        bytesThen -= guestDiskEntryBytes(path, known->second);
        memoryThen -= guestDiskEntryMemory(path, known->second);
    }
    // The memory too: an index a start would refuse to hold is never written.
    return itemsThen <= m_bounds.items && bytesThen <= m_bounds.indexBytes && memoryThen <= m_bounds.memory;
}

bool GuestDiskStoreCommit::leavesRoomForIndex(const std::string& path, std::uint64_t bytes) const {
    std::uint64_t bytesThen = m_state.indexBytes + bytes;
    if (const auto known = m_state.index.find(path); known != m_state.index.end())
        bytesThen -= guestDiskEntryBytes(path, known->second);
    // Its segments, each in blocks of its own, and their table. A commit writes at most one run of
    // segments for each segment there is (one when there is none), each run cut into pieces of the
    // target or more; every piece but one costs at most a block more than its bytes rounded up
    // together. A run as long as all of them takes them one after another.
    const std::uint64_t current = m_state.segments.size();
    const std::uint64_t pieces = bytesThen / guestDiskSegmentTarget + std::max<std::uint64_t>(1, current);
    const std::uint64_t table = guestDiskSegmentTableBytes(std::size_t(current + pieces));
    return GuestDiskStoreFile::roundUp(bytesThen) + (pieces - 1) * GuestDiskStoreFile::block +
               GuestDiskStoreFile::roundUp(table) <=
           m_state.space.longestRun();
}
bool GuestDiskStoreCommit::put(const std::string& path, GuestDiskEntry entry) {
    const std::uint64_t bytes = guestDiskEntryBytes(path, entry);
    if (!fitsBounds(path, entry)) {
        m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::tooMany);
        return false;
    }
    if (!leavesRoomForIndex(path, bytes)) {
        m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::diskFull);
        return false;
    }
    m_place.reset();
    auto [slot, added] = m_state.index.try_emplace(path);
    if (!added) {
        m_state.uncount(path, slot->second);
        m_released.insert(m_released.end(), slot->second.extents.begin(), slot->second.extents.end());
    }
    m_state.count(path, entry);
    slot->second = std::move(entry);
    m_changed = true;
    touch(path);
    // Entries come in path order, each folder before what it holds.
    m_unstored.storeAnew(path);
    return true;
}

void GuestDiskStoreCommit::touch(std::string_view path) {
    if (m_state.segmented && !m_state.segments.empty())
        m_touched.insert(guestDiskSegmentOf(m_state.segments, path));
}
GuestDiskIndex::iterator GuestDiskStoreCommit::placeOf(std::string_view path, bool after) {
    GuestDiskIndex& index = m_state.index;
    const auto before = [&](GuestDiskIndex::iterator at) {
        return after ? at->first <= path : at->first < path;
    };
    if (m_place) {
        // The place last found, or the one after it, when everything before it lies before `path`
        // and it does not.
        auto at = *m_place;
        for (int step = 0; step < 2; ++step, ++at) {
            if (at != index.end() && before(at))
                continue;
            if (at == index.begin() || before(std::prev(at))) {
                m_place = at;
                return at;
            }
            break;
        }
    }
    m_place = after ? index.upper_bound(path) : index.lower_bound(path);
    return *m_place;
}

GuestDiskIndex::iterator GuestDiskStoreCommit::entryAt(std::string_view path) {
    const auto at = placeOf(path);
    return at != m_state.index.end() && at->first == path ? at : m_state.index.end();
}

void GuestDiskStoreCommit::erase(const std::string& path) {
    m_place.reset();
    const auto drop = [&](GuestDiskIndex::iterator it) {
        m_released.insert(m_released.end(), it->second.extents.begin(), it->second.extents.end());
        m_state.uncount(it->first, it->second);
        m_changed = true;
        touch(it->first);
        return m_state.index.erase(it);
    };
    // The entry, then what it holds: in the index's byte order others may lie between ("a.txt"
    // comes after "a" and before "a/x"), and an entry left without its folder damages the index.
    if (const auto it = m_state.index.find(path); it != m_state.index.end())
        drop(it);
    for (auto it = m_state.index.lower_bound(path + "/");
         it != m_state.index.end() && isAtOrUnder(it->first, path);)
        it = drop(it);
}
}  // namespace pelko::platform
