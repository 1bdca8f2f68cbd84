// A commit: what changed in the working copy is written to free blocks of the disk, then the index,
// before the slot switch makes it current.
#include "platform/guestdisk/GuestDiskStoreCommit.h"

#include "platform/files/DataCopy.h"
#include "platform/files/FileDataRegion.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/SlashPath.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedMode.h"
#include "platform/guestdisk/GuestDiskWidened.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QScopeGuard>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace pelko::platform {

using namespace guest_disk;

namespace {

// Holes shorter than this between data are written as zeros: a file of many small holes then costs
// the index a few extents rather than one per hole, and the disk at most this much per hole.
constexpr std::uint64_t shortestKeptHole = 64 << 10;

// Only the file's data takes blocks: a hole is stated, however long, never written.
std::vector<FileDataRegion> dataRegionsOf(int file, std::uint64_t size) {
    std::vector<FileDataRegion> regions;
    for (std::uint64_t at = 0;;) {
        const auto region = nextFileDataRegion(file, at, size, shortestKeptHole);
        if (!region)
            break;
        regions.push_back(*region);
        at = region->end;
    }
    return regions;
}

}  // namespace

// A file opened to this user for a moment, its own mode put back when done (also when the read
// fails), through the file as opened, unless someone changed the mode meanwhile.
class GuestDiskStore::Commit::WidenedFile {
public:
    WidenedFile(int folder, std::string name, const WidenedMode& mode, std::function<void()> ended)
        : m_folder(folder), m_name(std::move(name)), m_mode(mode), m_ended(std::move(ended)) {}
    ~WidenedFile() { putBack(); }
    WidenedFile(const WidenedFile&) = delete;
    WidenedFile& operator=(const WidenedFile&) = delete;

    // The file as opened (-1: not opened, its mode is put back through its entry).
    void hold(int fd) { m_fd = fd; }

    bool putBack() {
        if (m_done)
            return m_putBack;
        m_done = true;
        m_putBack = m_fd >= 0 ? m_mode.putBack(m_fd) : m_mode.putBackAt(m_folder, m_name);
        m_ended();
        return m_putBack;
    }

private:
    int m_folder;
    std::string m_name;
    WidenedMode m_mode;
    std::function<void()> m_ended;
    int m_fd = -1;
    bool m_done = false;
    bool m_putBack = false;
};

GuestDiskStore::Commit::Commit(const GuestDiskStoreFile& disk, State& state, const GuestDiskBounds& bounds,
                               GuestDiskWidenedNotes& widened, const OpenFolder& root, bool alone,
                               GuestDiskStore::Progress progress)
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
      m_alone(alone),
      m_progress(progress ? std::move(progress) : GuestDiskStore::Progress([] {})),
      m_buffer(kChunk),
      m_unstored(disk),
      m_atLastGeneration(state.current &&
                         state.current->first.generation >= GuestDiskStoreFile::lastGeneration) {}

bool GuestDiskStore::Commit::noteWidened(const std::string& path, WidenedMode& mode) {
    // Every entry, also one the disk holds with the mode it has: a start that keeps the working
    // copy takes the guest's modes from the record alone, never from the disk.
    if (m_disk.fault(GuestDiskCall::record) != 0 || !m_widened.notes.note(path, mode))
        return false;
    m_widened.paths.insert(path);
    return true;
}

void GuestDiskStore::Commit::forgetWidened(const std::string& path) {
    if (const auto noted = m_widened.paths.find(path); noted != m_widened.paths.end()) {
        m_widened.paths.erase(noted);
        m_widened.notes.forget(path);
    }
}

GuestDiskStore::OwnChanges GuestDiskStore::Commit::ownChanges() {
    m_folders.clear();
    return std::move(m_ownChanges);
}

void GuestDiskStore::Commit::visit(const std::string& path) {
    // The whole folder is looked at once: a file visited twice in a commit would be written twice
    // when its stamp is too fresh to trust.
    if (m_visitedAll)
        return;
    if (path.empty()) {
        m_visitedAll = true;
        walkBelow(path);
        return;
    }
    if (!isSafeGuestPath(path) || visitedAlready(path))
        return;
    if (std::string taken = visitedAs(path); taken != path) {
        visit(taken);
        return;
    }
    m_visited.insert(path);
    if (visitEntry(path))
        walkBelow(path);
}

void GuestDiskStore::Commit::visit(const std::set<std::string>& changed, const SlashPathSet& folders) {
    if (changed.count("") || folders.count("")) {
        visit("");
        return;
    }
    // Each as a visit takes it, none under another (a folder's paths come right after it).
    const auto outermost = [](const SlashPathSet& paths) {
        SlashPathSet kept;
        for (const std::string& path : paths)
            if (kept.empty() || !isAtOrUnder(path, *kept.rbegin()))
                kept.insert(kept.end(), path);
        return kept;
    };
    SlashPathSet asked;
    for (const std::string& path : changed)
        if (isSafeGuestPath(path))
            asked.insert(visitedAs(path));
    asked = outermost(asked);
    // What the walk cannot go to (a path longer than the disk keeps) is visited on its own, and
    // what a path asked for holds is visited with it.
    SlashPathSet walked;
    std::vector<std::string> alone;
    for (const std::string& folder : folders) {
        if (!isSafeGuestPath(folder) || folder.size() > guestPathLimit)
            alone.push_back(folder);
        else if (const std::string taken = visitedAs(folder); !isAtOrUnderAny(asked, taken))
            walked.insert(taken);
    }
    walked = outermost(walked);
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

bool GuestDiskStore::Commit::visitedAlready(const std::string& path) const {
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        if (m_visited.count(path.substr(0, end)))
            return true;
        if (end == std::string::npos)
            return false;
    }
}

std::string GuestDiskStore::Commit::visitedAs(const std::string& path) const {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto folder = m_state.index.find(path.substr(0, slash));
        if (folder == m_state.index.end() || folder->second.type != GuestDiskEntry::Type::folder)
            return path.substr(0, slash);
    }
    return path;
}

void GuestDiskStore::Commit::revisitUnstored() {
    const auto revisit = [this](const std::string& path) { visit(path); };
    if (m_visitedAll)
        m_unstored.revisit({""}, revisit);
    else
        m_unstored.revisit(m_visited, revisit);
}

bool GuestDiskStore::Commit::visitEntry(const std::string& path) {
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

bool GuestDiskStore::Commit::takeEntry(const std::string& path, const struct stat& status, int folder,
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

void GuestDiskStore::Commit::finish(bool force) {
    // What the record names that is stored by now is no longer named once this state is current;
    // until then, the record names what either state leaves out.
    if (!m_changed && !force) {
        m_unstored.recordUnstored();
        return;
    }
    // Nothing more is stored: what this commit would have changed stays in the working copy.
    if (m_atLastGeneration) {
        if (!m_changed)
            return;
        m_unstored.recordStoredAnewAsUnstored(GuestDiskUnstoredReason::noMoreChanges);
        throw guestDiskError(m_disk.path(), "cannot be written: the disk has taken all the changes it can.");
    }
    // The bounds were kept entry by entry, so the index's length is known before it is made; it is
    // written a segment at a time, never held whole.
    if (m_state.indexBytes > m_bounds.indexBytes || m_state.items > m_bounds.items)
        throw indexFullError();
    m_unstored.recordUnstoredByEither();
    // A forced commit follows changes made to the index outside it (the stamps of a start's
    // copies, the modes it put back): it writes every segment.
    if (force)
        m_state.segmented = false;
    std::vector<GuestDiskIndexSegment> segments;
    std::vector<GuestDiskExtent> replaced;
    const auto table = writeIndex(segments, replaced);
    if (!table) {
        // Every entry was put only while a run took the index, so what is left is a state as
        // long as the current one or shorter, on a disk that held no run for it from the
        // start: new stamps alone are not worth failing a start, other changes are kept.
        if (!m_changed)
            return;
        m_unstored.recordStoredAnewAsUnstored(GuestDiskUnstoredReason::diskFull);
        throw diskFullError();
    }
    std::uint64_t length = 0;
    for (const GuestDiskIndexSegment& segment : segments)
        length += segment.extent.length;
    if (length != m_state.indexBytes)
        throw std::logic_error("The guest disk's index came out of another length than counted.");
    m_disk.flush();
    GuestDiskSlot slot;
    slot.version = formatVersion;
    slot.generation = m_state.current ? m_state.current->first.generation + 1 : 1;
    slot.offset = table->first.offset;
    slot.length = table->first.length;
    slot.digest = table->second;
    const std::optional<int> currentIndex =
        m_state.current ? std::optional<int>(m_state.current->second) : std::nullopt;
    // The working copy comes from the state the disk is at whether or not the slot is written.
    GuestDiskSynced synced = noteSynced(slot);
    m_disk.switchTo(slot, currentIndex);
    m_switched = true;
    m_written.clear();
    m_released.push_back(m_state.indexExtent);
    m_released.insert(m_released.end(), replaced.begin(), replaced.end());
    m_state.current = std::pair(slot, currentIndex ? 1 - *currentIndex : 0);
    m_state.indexExtent = table->first;
    m_state.segments = std::move(segments);
    m_state.segmented = true;
    m_touched.clear();
    m_state.legacy = false;
    m_released.insert(m_released.end(), m_state.overlongExtents.begin(), m_state.overlongExtents.end());
    m_state.overlongExtents.clear();
    giveBack(m_released);
    try {
        m_unstored.recordUnstored();
    } catch (const VirtError& failure) {
        // The state is current: the record still names what either state left out.
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(failure.message()));
    }
    if (const int error = settleGuestDiskWorkingCopy(m_disk, synced))
        // The note still names this state beside the one before.
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            guestDiskError(m_disk.path(),
                           "cannot be written: the note of the state its working copy comes from "
                           "cannot be written: " +
                               std::string(std::strerror(error)) + ".")
                .message()));
}

bool GuestDiskStore::Commit::fitsBounds(const std::string& path, const GuestDiskEntry& entry) const {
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

bool GuestDiskStore::Commit::leavesRoomForIndex(const std::string& path, std::uint64_t bytes) const {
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

bool GuestDiskStore::Commit::madeRoomForUnstored() const {
    return m_switched && m_unstored.anyForWantOfRoom();
}

bool GuestDiskStore::Commit::put(const std::string& path, GuestDiskEntry entry) {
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

void GuestDiskStore::Commit::touch(std::string_view path) {
    if (m_state.segmented && !m_state.segments.empty())
        m_touched.insert(guestDiskSegmentOf(m_state.segments, path));
}

std::optional<std::pair<GuestDiskExtent, GuestDiskDigest>> GuestDiskStore::Commit::writeIndex(
    std::vector<GuestDiskIndexSegment>& segments, std::vector<GuestDiskExtent>& replaced) {
    GuestDiskIndex& index = m_state.index;
    const std::vector<GuestDiskIndexSegment>& current = m_state.segments;
    // The blocks this call took, given back when a part finds no run.
    std::vector<GuestDiskExtent> taken;
    const auto place = [&](std::string_view bytes) -> std::optional<GuestDiskExtent> {
        const auto run = m_state.space.allocateRun(bytes.size());
        if (!run)
            return std::nullopt;
        taken.push_back(*run);
        m_written.push_back(*run);
        m_progress();
        m_disk.write(run->offset, bytes);
        return run;
    };
    const auto bytesOf = [](GuestDiskIndex::const_iterator from, GuestDiskIndex::const_iterator to) {
        std::uint64_t bytes = 0;
        for (; from != to; ++from)
            bytes += guestDiskEntryBytes(from->first, from->second);
        return bytes;
    };
    // The entries [from, to) as segments of about the target each, none much under it.
    const auto writeRange = [&](GuestDiskIndex::const_iterator from, GuestDiskIndex::const_iterator to) {
        const std::uint64_t bytes = bytesOf(from, to);
        const std::uint64_t pieces = std::max<std::uint64_t>(1, bytes / guestDiskSegmentTarget);
        std::string out;
        std::string first;
        std::uint64_t done = 0;
        std::uint64_t piece = 1;
        for (auto at = from; at != to; ++at) {
            if (out.empty())
                first = at->first;
            const std::size_t before = out.size();
            encodeGuestDiskEntry(out, at->first, at->second);
            done += out.size() - before;
            if (done < bytes * piece / pieces && std::next(at) != to)
                continue;
            const auto extent = place(out);
            if (!extent)
                return false;
            segments.push_back({*extent, guestDiskSHA256(out.data(), out.size()), std::move(first)});
            out.clear();
            ++piece;
        }
        return true;
    };
    const auto undo = [&]() -> std::optional<std::pair<GuestDiskExtent, GuestDiskDigest>> {
        for (const GuestDiskExtent& extent : taken) {
            m_state.space.release(extent);
            m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
        }
        m_written.resize(m_written.size() - taken.size());
        segments.clear();
        replaced.clear();
        return std::nullopt;
    };
    if (!m_state.segmented || current.empty()) {
        if (!writeRange(index.begin(), index.end()))
            return undo();
        for (const GuestDiskIndexSegment& segment : current)
            replaced.push_back(segment.extent);
    } else {
        const auto startOf = [&](std::size_t i) {
            return i == 0 ? index.begin() : i == current.size() ? index.end() : index.lower_bound(current[i].first);
        };
        for (std::size_t i = 0; i < current.size();) {
            if (!m_touched.count(i)) {
                segments.push_back(current[i]);
                ++i;
                continue;
            }
            // The run of segments that changed, and while it holds under half the target, the
            // segment after it: segments stay near the target however many entries go.
            std::size_t end = i + 1;
            for (;;) {
                while (end < current.size() && m_touched.count(end))
                    ++end;
                if (end == current.size() || bytesOf(startOf(i), startOf(end)) >= guestDiskSegmentTarget / 2)
                    break;
                ++end;
            }
            if (!writeRange(startOf(i), startOf(end)))
                return undo();
            for (std::size_t k = i; k < end; ++k)
                replaced.push_back(current[k].extent);
            i = end;
        }
    }
    const std::string table = encodeGuestDiskSegmentTable(segments);
    const auto extent = place(table);
    if (!extent)
        return undo();
    return std::pair(*extent, guestDiskSHA256(table.data(), table.size()));
}

GuestDiskSynced GuestDiskStore::Commit::noteSynced(const GuestDiskSlot& slot) const {
    GuestDiskSynced note;
    const std::optional<GuestDiskSlot> current =
        m_state.current ? std::optional(m_state.current->first) : std::nullopt;
    if (const int error = noteGuestDiskWorkingCopy(m_disk, m_root, current, slot, note))
        throw guestDiskError(m_disk.path(),
                             "cannot be written: the note of the state its working copy comes from cannot be "
                             "written: " +
                                 std::string(std::strerror(error)) + ".");
    return note;
}

void GuestDiskStore::Commit::giveBack(const std::vector<GuestDiskExtent>& extents) {
    for (const GuestDiskExtent& extent : extents) {
        // A hole has no blocks to give back; its offset is the payload's.
        if (extent.hole())
            continue;
        m_state.space.release(extent);
        m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
    }
}

void GuestDiskStore::Commit::abandon() const {
    for (const GuestDiskExtent& extent : m_written)
        m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
}

void GuestDiskStore::Commit::keepAfterFailure(const std::set<std::string>& asked) noexcept {
    if (m_switched || m_unstored.recordsStoredAnew())
        return;
    try {
        // The whole folder asked for is named by what its top holds.
        std::vector<std::string> askedPaths;
        for (const std::string& path : asked) {
            if (isSafeGuestPath(path)) {
                askedPaths.push_back(path);
            } else if (path.empty()) {
                const OpenFolder* root = m_folders.folder("");
                if (const auto names = root ? root->readNames() : std::nullopt)
                    askedPaths.insert(askedPaths.end(), names->begin(), names->end());
            }
        }
        m_unstored.recordAfterFailure(askedPaths,
                                      [this](const std::string& path) { return stillHeld(path); });
    } catch (const std::exception& failure) {
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(failure.what()));
    }
}

bool GuestDiskStore::Commit::stillHeld(const std::string& path) {
    const auto [folderPath, name] = OpenFolderChain::split(path);
    const OpenFolder* parent = m_folders.folder(folderPath);
    if (parent && parent->entryStatus(std::string(name)))
        return true;
    // Gone, or under what is no folder now (a link): nothing of it is left to keep. Out of reach
    // otherwise (no descriptor left, no memory): still named, as it may well be there.
    return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
}

// A folder the walk is in. Its entries come in byte order of their names, which is the order of
// its entries in the index: an entry of the index that lies between two the walk met there is gone.
struct GuestDiskStore::Commit::WalkedFolder {
    std::string path;
    // The name of the entry last met in it.
    std::optional<std::string> lastMet;
    // Listed whole: what the walk did not meet in it is gone.
    bool listed = true;
    // Its own mode, when the commit opened it to this user to read it, and, while few are, the
    // folder held open to put the mode back through.
    std::optional<WidenedMode> widened;
    UniqueFd held;
    // Visited with all it holds; not so a folder the walk goes through to reach those it is to
    // visit, where it meets nothing else.
    bool whole = true;
};

void GuestDiskStore::Commit::walkBelow(const std::string& top, const SlashPathSet* only) {
    const OpenFolder* here = m_folders.folder(top);
    const int injected = here ? m_disk.fault(GuestDiskCall::list) : 0;
    const auto unlisted = [&](int error) {
        // Not to be listed: what the disk holds of it stays. A folder that is gone is erased by its
        // own visit; one out of reach (no descriptor left, no memory) is named in the record, and
        // the whole working copy out of reach fails the commit. Of a walk to some folders only,
        // the visits of those it did not reach tell why.
        if (error == ENOENT || error == ENOTDIR || error == ELOOP || only)
            return;
        if (top.empty())
            throw guestDiskError(m_disk.path(), "cannot be written: its working copy cannot be read: " +
                                                    std::string(std::strerror(error)) + ".");
        m_unstored.leaveUnstored(top, GuestDiskUnstoredReason::notRead, error);
    };
    if (!here || injected != 0)
        return unlisted(injected != 0 ? injected : errno);
    // Shut folders opened on the way down are held while few are; past that their place in the
    // folder above is checked to hold the very folder opened.
    constexpr std::size_t mostHeld = 64;
    std::size_t held = 0;
    std::vector<WalkedFolder> folders;
    folders.push_back({top, std::nullopt, !only, std::nullopt, {}, !only});
    const auto prefixOf = [](const std::string& folder) { return folder.empty() ? folder : folder + "/"; };
    // Done with the folders below `parent` that the walk left no more (gone before it could go
    // in, or the walk ended there): a mode the commit widened is put back through the folder held.
    const auto doneBelow = [&](std::string_view parent) {
        while (folders.size() > 1 && folders.back().path != parent) {
            if (folders.back().widened) {
                if (folders.back().held)
                    folders.back().widened->putBack(folders.back().held.get());
                forgetWidened(folders.back().path);
            }
            held -= folders.back().held ? 1 : 0;
            folders.pop_back();
        }
    };
    const auto leaveAll = qScopeGuard([&] { doneBelow(top); });
    // The folder the walk is in that holds `path`.
    const auto folderOf = [&](std::string_view path) -> WalkedFolder& {
        doneBelow(OpenFolderChain::split(path).first);
        return folders.back();
    };
    // Each entry met moves the folder's place on: what the index holds before it there is gone.
    const auto meet = [&](WalkedFolder& folder, std::string_view name) {
        std::optional<std::string> met{std::string(name)};
        if (folder.listed)
            eraseUnmet(prefixOf(folder.path), folder.lastMet, met);
        folder.lastMet = std::move(met);
    };
    // Opens the folder `entry` to this user for the walk to go through it, when the guest shut it
    // (000, 100): its own mode is put back once the walk leaves it. False, errno set, when it
    // cannot be.
    const auto goInto = [&](const FolderTreeWalk::Entry& entry, const std::string& path,
                            const std::string& name, bool whole) {
        errno = 0;
        auto widened = WidenedMode::widen(entry.folder, name, S_IRUSR | S_IXUSR,
                                          [&](WidenedMode& mode) { return noteWidened(path, mode); });
        if (!widened && errno != 0)
            return false;
        UniqueFd opened;
        if (widened && held < mostHeld) {
            opened = UniqueFd(
                ::openat(entry.folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            held += opened ? 1 : 0;
        }
        folders.push_back({path, std::nullopt, whole, widened, std::move(opened), whole});
        return true;
    };
    // Whether the entry at `path` is one the walk is to visit, or lies in one; not so the folders
    // above those of a walk to some folders only.
    const auto visited = [&](const WalkedFolder& folder, const std::string& path) {
        return !only || folder.whole || only->count(path);
    };
    // A walk to some folders only goes through the folders above them and into them alone; once
    // in one, everywhere under it. The last folder found to lie in one is kept, as its entries
    // come one after another.
    std::string lastInside;
    bool inside = false;
    const auto goesTo = [&](std::string_view folderPath, std::string_view name) {
        if (inside && isAtOrUnder(folderPath, lastInside))
            return true;
        if (isAtOrUnderAny(*only, folderPath)) {
            lastInside = folderPath;
            inside = true;
            return true;
        }
        return isAtOrAboveAny(*only, folderPath.empty() ? std::string(name)
                                                        : std::string(folderPath) + "/" + std::string(name));
    };
    const FolderTreeWalk walk(
        FolderTreeWalk::Unreadable::passedOver,
        [&](const FolderTreeWalk::Entry& entry) {
            const std::string path(entry.path);
            const std::string name(entry.name);
            WalkedFolder& folder = folderOf(path);
            if (!visited(folder, path)) {
                // What stands above a folder to visit is no folder now: that visit tells.
                if (!S_ISDIR(entry.status.st_mode) || !goInto(entry, path, name, false))
                    return FolderTreeWalk::notInside;
                return 0;
            }
            if (!folder.whole)
                m_visited.insert(path);
            meet(folder, name);
            if (const int error = m_disk.fault(GuestDiskCall::look)) {
                m_progress();
                m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, error);
                return FolderTreeWalk::notInside;
            }
            if (!takeEntry(path, entry.status, entry.folder, name) || m_lookedAtAlready.count(path))
                return FolderTreeWalk::notInside;
            if (const int error = m_disk.fault(GuestDiskCall::list)) {
                m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, error);
                return FolderTreeWalk::notInside;
            }
            // A folder the guest shut (000, 100) is still the guest's: opened to read it, its own
            // mode put back once the walk leaves it.
            if (!goInto(entry, path, name, true)) {
                m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, errno);
                return FolderTreeWalk::notInside;
            }
            return 0;
        },
        [&](const FolderTreeWalk::Entry& entry) {
            doneBelow(entry.path);
            WalkedFolder& folder = folders.back();
            if (folder.listed)
                eraseUnmet(prefixOf(folder.path), folder.lastMet, std::nullopt);
            if (folder.widened) {
                const std::string name(entry.name);
                const bool putBack = folder.held ? folder.widened->putBack(folder.held.get())
                                                 : folder.widened->putBackAt(entry.folder, name);
                struct stat status {};
                if (putBack && ::fstatat(entry.folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
                    m_ownChanges[folder.path] = stampOf(status);
                forgetWidened(folder.path);
                held -= folder.held ? 1 : 0;
            }
            folders.pop_back();
            return 0;
        },
        [&](const FolderTreeWalk::Failure& passed) {
            if (passed.tooDeep()) {
                meet(folderOf(passed.path), OpenFolderChain::split(passed.path).second);
                m_progress();
                m_unstored.leaveUnstored(passed.path, GuestDiskUnstoredReason::pathTooLong);
                return;
            }
            // The folder the walk is in, not listed whole: what it did not meet may be there. Above
            // the folders to visit, what it did not reach is visited on its own.
            if (!folders.empty() && folders.back().path == passed.path) {
                folders.back().listed = false;
                if (!folders.back().whole)
                    return;
                if (passed.path.empty())
                    unlisted(passed.error);
                else
                    m_unstored.leaveUnstored(passed.path, GuestDiskUnstoredReason::notRead, passed.error);
                return;
            }
            // An entry that could not be looked at: the disk keeps what it had.
            WalkedFolder& folder = folderOf(passed.path);
            if (!visited(folder, passed.path))
                return;
            if (!folder.whole)
                m_visited.insert(passed.path);
            meet(folder, OpenFolderChain::split(passed.path).second);
            m_progress();
            m_unstored.leaveUnstored(passed.path, GuestDiskUnstoredReason::notRead, passed.error);
        },
        // A step changes no entry but its own (a mode widened and put back, a file read): the
        // entries are looked at ahead.
        FolderTreeWalk::Order::byName, FolderTreeWalk::Seen::everyEntry, FolderTreeWalk::Looks::ahead,
        only ? FolderTreeWalk::Narrowing(goesTo) : FolderTreeWalk::Narrowing());
    const auto failure = walk.walk(here->descriptor(), top);
    doneBelow(top);
    if (failure && !failure->tooDeep() && only) {
        // Cut short in a folder it was visiting, which is not listed whole: the record names it.
        const auto cut = only->upper_bound(failure->path);
        if (cut != only->begin() && isAtOrUnder(failure->path, *std::prev(cut)))
            m_unstored.leaveUnstored(*std::prev(cut), GuestDiskUnstoredReason::notRead, failure->error);
        return;
    }
    if (failure && !failure->tooDeep())
        return unlisted(failure->error);
    if (folders.back().listed)
        eraseUnmet(prefixOf(top), folders.back().lastMet, std::nullopt);
}

void GuestDiskStore::Commit::eraseUnmet(const std::string& prefix, const std::optional<std::string>& after,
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

GuestDiskIndex::iterator GuestDiskStore::Commit::placeOf(std::string_view path, bool after) {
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

GuestDiskIndex::iterator GuestDiskStore::Commit::entryAt(std::string_view path) {
    const auto at = placeOf(path);
    return at != m_state.index.end() && at->first == path ? at : m_state.index.end();
}

void GuestDiskStore::Commit::erase(const std::string& path) {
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

void GuestDiskStore::Commit::updateFile(int folder, const std::string& name, const std::string& path) {
    // A write in the same tick as the stat below would leave the change time as it is; such a
    // stamp is not trusted.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    UniqueFd file;
    std::optional<WidenedFile> widened;
    struct stat before {};
    if (const int failure = openToRead(folder, name, path, file, widened, before)) {
        // Gone or replaced by a link meanwhile: the disk no longer holds it. Out of reach (no
        // descriptor left, no memory, not to be opened): the disk keeps what it had, and the
        // record names it.
        if (failure == ENOENT || failure == ELOOP) {
            erase(path);
        } else {
            m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, failure);
        }
        return;
    }
    // Replaced meanwhile by what is no file: its own visit follows.
    if (!S_ISREG(before.st_mode))
        return;
    const std::uint64_t size = std::uint64_t(before.st_size);
    const std::vector<FileDataRegion> regions = dataRegionsOf(file.get(), size);
    const auto blocks = allocateFor(path, regions, size);
    if (!blocks)
        return;
    CopiedFile copied = copyRegions(file.get(), regions, *blocks, size);
    if (copied.unread != 0) {
        // Not read whole: none of it is stored, the disk keeps what it had, and the record names
        // it. Nothing of its blocks was given back yet.
        for (const auto& extents : *blocks)
            giveBack(extents);
        m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::notRead, copied.unread);
        return;
    }
    GuestDiskEntry entry = stampedEntry(path, file.get(), before, widened, now, std::move(copied));
    const std::vector<GuestDiskExtent> written = entry.extents;
    if (put(path, std::move(entry)))
        return;
    // Not stored after all: its blocks were never part of a state.
    giveBack(written);
}

int GuestDiskStore::Commit::openToRead(int folder, const std::string& name, const std::string& path,
                                       UniqueFd& file, std::optional<WidenedFile>& widened,
                                       struct stat& status) {
    const auto openFile = [&] {
        if (const int injected = m_disk.fault(GuestDiskCall::open)) {
            errno = injected;
            return UniqueFd();
        }
        return UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    };
    file = openFile();
    int failure = file ? 0 : errno;
    // A file the guest made unreadable (mode 000) is still the guest's: opened to read it,
    // its mode put back right after.
    const auto noting = [&](WidenedMode& noted) { return noteWidened(path, noted); };
    if (!file && failure == EACCES) {
        if (const auto mode = WidenedMode::widen(folder, name, S_IRUSR, noting)) {
            widened.emplace(folder, name, *mode, [this, path] { forgetWidened(path); });
            file = openFile();
            failure = file ? 0 : errno;
            widened->hold(file.get());
        }
    }
    if (file && ::fstat(file.get(), &status) != 0)
        failure = errno;
    return failure;
}

std::optional<std::vector<std::vector<GuestDiskExtent>>> GuestDiskStore::Commit::allocateFor(
    const std::string& path, const std::vector<FileDataRegion>& regions, std::uint64_t size) {
    // Every region's blocks are found before anything is read, so a file the disk has no room for
    // costs nothing.
    std::uint64_t needed = 0;
    for (const FileDataRegion& region : regions)
        needed += GuestDiskStoreFile::roundUp(region.end - region.start);
    // Not stored, with nothing written, when its bytes do not fit: the disk keeps what it had.
    if (needed > m_state.space.freeBytes()) {
        m_unstored.leaveUnstored(path, GuestDiskUnstoredReason::diskFull);
        return std::nullopt;
    }
    std::vector<std::vector<GuestDiskExtent>> allocated;
    // The entry's extents: each region's, and a hole before any region that does not start where
    // the last ended, and after the last when the file ends later.
    std::size_t count = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        allocated.push_back(*m_state.space.allocate(regions[i].end - regions[i].start));
        count += allocated.back().size() + (regions[i].start > (i == 0 ? 0 : regions[i - 1].end) ? 1 : 0);
    }
    if ((regions.empty() ? 0 : regions.back().end) < size)
        ++count;
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::file;
    entry.extents.resize(count);
    const bool listed = fitsBounds(path, entry);
    if (!listed || !leavesRoomForIndex(path, guestDiskEntryBytes(path, entry))) {
        for (const auto& extents : allocated)
            for (const GuestDiskExtent& extent : extents)
                m_state.space.release(extent);
        m_unstored.leaveUnstored(
            path, listed ? GuestDiskUnstoredReason::diskFull : GuestDiskUnstoredReason::tooMany);
        return std::nullopt;
    }
    for (const auto& extents : allocated)
        m_written.insert(m_written.end(), extents.begin(), extents.end());
    return allocated;
}

GuestDiskStore::Commit::CopiedFile GuestDiskStore::Commit::copyRegions(
    int file, const std::vector<FileDataRegion>& regions,
    const std::vector<std::vector<GuestDiskExtent>>& blocks, std::uint64_t size) {
    CopiedFile copied;
    const Hasher hasher = newHasher();
    bool ended = false;
    const auto hole = [&](std::uint64_t until) {
        if (ended || until <= copied.size)
            return;
        hashHole(hasher, until - copied.size);
        copied.extents.push_back(GuestDiskExtent::holeOf(until - copied.size));
        copied.size = until;
    };
    for (std::size_t i = 0; i < regions.size() && copied.unread == 0; ++i) {
        hole(regions[i].start);
        for (const GuestDiskExtent& extent : blocks[i]) {
            std::uint64_t filled = 0;
            if (!ended) {
                if (const int injected = m_disk.fault(GuestDiskCall::read)) {
                    copied.unread = injected;
                    break;
                }
                if (const int injected = m_disk.fault(GuestDiskCall::write))
                    throw m_disk.unwritable(injected);
                try {
                    filled = copyDataRange(file, copied.size, m_disk.fd(), extent.offset, extent.length,
                                           m_buffer, [&](std::string_view bytes, std::uint64_t) {
                                               if (m_progress)
                                                   m_progress();
                                               EVP_DigestUpdate(hasher.get(), bytes.data(), bytes.size());
                                           });
                } catch (const DataCopyError& error) {
                    if (error.side() == DataCopyError::Side::write)
                        throw m_disk.unwritable(error.error());
                    copied.unread = error.error();
                    break;
                }
            }
            ended = ended || filled < extent.length;
            copied.size += filled;
            // A file that shrank meanwhile: the blocks it did not fill were never part of a state.
            const std::uint64_t used = GuestDiskStoreFile::roundUp(filled);
            if (used < GuestDiskStoreFile::roundUp(extent.length))
                m_state.space.release(
                    {extent.offset + used, GuestDiskStoreFile::roundUp(extent.length) - used});
            if (filled > 0)
                copied.extents.push_back({extent.offset, filled});
        }
    }
    if (copied.unread != 0)
        return copied;
    hole(size);
    copied.digest = digestOf(hasher);
    return copied;
}

GuestDiskEntry GuestDiskStore::Commit::stampedEntry(const std::string& path, int file, struct stat before,
                                                    std::optional<WidenedFile>& widened, const timespec& now,
                                                    CopiedFile copied) {
    struct stat after {};
    ::fstat(file, &after);
    const bool same = stampOf(after) == stampOf(before) && after.st_size == before.st_size &&
                      std::uint64_t(before.st_size) == copied.size;
    const auto past = [&](const timespec& time) {
        return m_alone || time.tv_sec < now.tv_sec ||
               (time.tv_sec == now.tv_sec && time.tv_nsec < now.tv_nsec);
    };
    bool settled = same && past(before.st_ctim);
    mode_t mode = before.st_mode & 07777;
    if (widened) {
        // Putting the mode back moves the change time: the bytes read are the file's when its
        // modification time stayed as it was and lies in the past.
        const bool putBack = widened->putBack();
        ::fstat(file, &after);
        settled = putBack && same && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                  after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && past(before.st_mtim);
        if (putBack)
            m_ownChanges[path] = stampOf(after);
        mode = after.st_mode & 07777;
        before = after;
    }
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::file;
    entry.mode = mode;
    entry.modifiedSeconds = before.st_mtim.tv_sec;
    entry.modifiedNanoseconds = std::uint32_t(before.st_mtim.tv_nsec);
    entry.size = copied.size;
    entry.digest = copied.digest;
    entry.extents = std::move(copied.extents);
    if (settled)
        entry.stamp = stampOf(before);
    return entry;
}

}  // namespace pelko::platform
