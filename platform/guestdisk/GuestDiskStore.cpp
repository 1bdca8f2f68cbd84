// Loading the current state, bringing a working copy to it, and commits that write only what
// changed before the slot switch makes them current.
#include "platform/guestdisk/GuestDiskStore.h"

#include "platform/files/DataCopy.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/NoReplaceRename.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskEntryStatus.h"
#include "platform/guestdisk/GuestDiskHashing.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/guestdisk/GuestDiskSettled.h"
#include "platform/guestdisk/GuestDiskState.h"
#include "platform/guestdisk/GuestDiskStoreCommit.h"
#include "platform/guestdisk/GuestDiskStoreLegacy.h"
#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/guestdisk/GuestDiskUnpackRoom.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/guestdisk/GuestDiskWidened.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/VirtError.h"

#include <QLoggingCategory>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <system_error>

namespace pelko::platform {

namespace fs = std::filesystem;
using namespace guest_disk;

namespace {

// A start that cannot bring the working copy to the disk, with the host's reason.
class UnpackFailure : public VirtError {
public:
    UnpackFailure(VirtError failure, int error) : VirtError(std::move(failure)), m_error(error) {}
    // Refused a right (a folder of another user's that may not be entered or cleared): the working
    // copy is set aside rather than the start failing for good.
    bool refused() const { return m_error == EACCES || m_error == EPERM; }

private:
    int m_error;
};

UnpackFailure unpackFailure(const fs::path& disk, const fs::path& path, int error) {
    return {guestDiskError(disk,
                           "cannot be unpacked into '" + path.string() + "': " + std::strerror(error) + "."),
            error};
}

// Sets the working copy that a start cannot bring to the disk aside in the bundle, under a name
// that tells what it is and when it was set aside, and makes a new one in its place. Only the very
// folder held is moved, within its own folder: nothing outside the bundle is touched, and a link
// is never followed; the record beside the disk names it for whoever started the machine. Throws
// `failure` when it cannot be done.
OpenFolder setAside(const OpenFolder& folder, const fs::path& disk, const UnpackFailure& failure) {
    const std::string name = folder.path().filename().string();
    const auto bundle = OpenFolder::open(folder.path().parent_path());
    struct stat held {};
    const auto standing = bundle ? bundle->entryStatus(name) : std::nullopt;
    if (!standing || ::fstat(folder.descriptor(), &held) != 0 || standing->st_dev != held.st_dev ||
        standing->st_ino != held.st_ino)
        throw failure;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm utc {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", ::gmtime_r(&now, &utc));
    std::string aside;
    int error = EEXIST;
    for (int attempt = 1; error == EEXIST && attempt < 100; ++attempt) {
        aside = name + ".set-aside-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : std::string());
        error =
            renameWithoutReplacing(bundle->descriptor(), name.c_str(), bundle->descriptor(), aside.c_str());
    }
    if (error != 0)
        throw failure;
    auto made = bundle->makeFolder(name, 0700);
    if (!made)
        throw unpackFailure(disk, folder.path(), errno);
    writeGuestDiskSetAside(disk, aside);
    qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
        failure.message() + " The guest's working copy is set aside as '" +
        (folder.path().parent_path() / aside).string() +
        "', and a new one is made from the disk image: what the disk did not hold stays there."));
    return std::move(*made);
}

// The working copy sits beside the disk, in a bundle that may come from someone else: it is made
// when missing, and whatever stands in its place (a link to a folder elsewhere) is removed as it
// stands, never followed.
OpenFolder openWorkingCopy(const fs::path& root, const fs::path& disk) {
    const auto parent = OpenFolder::open(root.parent_path());
    auto folder = parent ? parent->makeFolder(root.filename().string(), 0700) : std::nullopt;
    if (!folder)
        throw unpackFailure(disk, root, errno);
    return std::move(*folder);
}

void clearFolder(const OpenFolder& root, const fs::path& disk) {
    for (const std::string& name : root.names())
        if (const int error = root.remove(name))
            throw unpackFailure(disk, root.path() / name, error);
}

// What the working copy holds, each entry as it stands (links are never followed), in byte order
// of their paths, in blocks that never move as it grows. What lies deeper than any path could
// reach is passed over and named apart: the disk holds no such path. A folder that cannot be
// listed (no descriptor left, another user's), an entry that cannot be looked at, or a walk cut
// short ends the unpacking: what is there is not known, so neither what the disk lacks there could
// be removed nor what it holds be put in its place.
// A million entries are surveyed at times: each record holds only its status and where its path
// lies among the paths' bytes, which are kept one after another in blocks that never move.
class Survey : public std::deque<std::pair<std::string_view, EntryStatus>> {
public:
    void add(std::string_view path, const struct stat& status) {
        emplace_back(keep(path), EntryStatus(status));
    }

    // The entries that lie deeper than a path reaches, each by its path, in the walk's order.
    std::vector<std::string> tooDeep;

private:
    std::string_view keep(std::string_view path) {
        if (m_paths.empty() || m_paths.back().capacity() - m_paths.back().size() < path.size()) {
            // Never held in place: a block's bytes stay where they are when the list of blocks grows.
            m_paths.emplace_back();
            m_paths.back().reserve(std::max(pathBlock, path.size()));
        }
        std::string& block = m_paths.back();
        const std::size_t at = block.size();
        block += path;
        return std::string_view(block).substr(at);
    }

    static constexpr std::size_t pathBlock = std::size_t(1) << 20;
    std::vector<std::string> m_paths;
};

Survey survey(const OpenFolder& root, const fs::path& disk, const GuestDiskStore::Progress& progress) {
    Survey found;
    std::optional<FolderTreeWalk::Failure> unread;
    const FolderTreeWalk walk({.unreadable = FolderTreeWalk::Unreadable::passedOver,
                               .visit =
                                   [&](const FolderTreeWalk::Entry& entry) {
                                       progress();
                                       found.add(entry.path, entry.status);
                                       // Opened to this user before the walk goes in (a guest's folder of
                                       // mode 000 or 500 would keep the unpacking out); the unpacking gives
                                       // every folder the disk's mode when done.
                                       if (S_ISDIR(entry.status.st_mode))
                                           OpenFolder::grantOwnerAt(entry.folder, std::string(entry.name),
                                                                    S_IRWXU);
                                       return 0;
                                   },
                               .passedOver =
                                   [&](const FolderTreeWalk::Failure& passed) {
                                       if (passed.tooDeep())
                                           found.tooDeep.push_back(passed.path);
                                       else if (!unread)
                                           unread = passed;
                                   }});
    const auto failure = walk.walk(root.descriptor());
    if (!unread && failure && !failure->tooDeep())
        unread = failure;
    if (unread)
        throw unpackFailure(disk, unread->path.empty() ? root.path() : root.path() / unread->path,
                            unread->error);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

// The paths the last commit did not store, which a start keeps as the guest has them: each with
// everything under it. A record that tells nothing sure keeps everything the disk lacks.
class UnstoredPaths {
public:
    explicit UnstoredPaths(const fs::path& disk) {
        auto recorded = readGuestDiskUnstoredOrTell(
            disk, "The start keeps everything the guest's working copy holds beyond the disk.");
        m_all = !recorded;
        if (recorded) {
            m_recorded = std::move(*recorded);
            for (const GuestDiskUnstoredEntry& entry : m_recorded)
                insertOutermost(m_paths, entry.path);
        }
    }

    // Names in the record beside the disk, with what it named, the entries a start leaves as they
    // stand: a record that tells nothing sure stays so, as everything is kept then.
    void recordLeftAsTheyStand(const fs::path& disk, const std::vector<GuestDiskUnstoredEntry>& left) const {
        if (m_all || left.empty())
            return;
        std::vector<GuestDiskUnstoredEntry> entries = m_recorded;
        entries.insert(entries.end(), left.begin(), left.end());
        if (const int error = writeGuestDiskUnstored(disk, std::move(entries)))
            qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
                "The record '" + guestDiskUnstoredRecord(disk).string() + "' of what the disk image '" +
                disk.string() + "' does not hold cannot be written: " + std::strerror(error) + "."));
    }

    bool holds(std::string_view path) const { return m_all || isAtOrUnderAny(m_paths, path); }

private:
    std::vector<GuestDiskUnstoredEntry> m_recorded;
    SlashPathSet m_paths;
    bool m_all = false;
};

// Whether the start's first pass, which removes what the disk does not hold, keeps the working
// copy's entry at `path`: the disk holds an entry of its kind there (`entry`, none when it holds
// nothing there), or the last commit did not store it.
bool keptByFirstPass(const GuestDiskEntry* entry, const UnstoredPaths& unstored, std::string_view path,
                     const EntryStatus& status) {
    return entry ? entry->type == typeOf(status.mode) && isKept(status.mode) : unstored.holds(path);
}

// What removing the working copy's entry gives back to the host: its blocks and its inode, unless
// another name keeps them.
void countRemoved(GuestDiskUnpackNeed& need, const EntryStatus& status) {
    if (S_ISDIR(status.mode) || status.links <= 1)
        need.remove(status.allocatedBytes);
}

// A disk that states more than the host has free is refused before anything is removed or made:
// what the working copy lacks of the index, less what the start removes before and on the way, as
// reconcile() below does both, against the room of the working copy's file system. A host that
// does not tell its room is not asked.
void requireRoom(const fs::path& disk, const GuestDiskIndex& index, const Survey& present,
                 const UnstoredPaths& unstored, const OpenFolder& root, const GuestDiskStore::Progress& progress) {
    const auto room = GuestDiskHostRoom::of(root.descriptor());
    if (!room)
        return;
    GuestDiskUnpackNeed need(room->blockSize);
    // Both in byte order of their paths: one pass through each, twice.
    const auto held = [&](auto& at, std::string_view path) -> const GuestDiskEntry* {
        while (at != index.end() && at->first < path)
            ++at;
        return at != index.end() && at->first == path ? &at->second : nullptr;
    };
    auto entryAt = index.begin();
    for (const auto& [path, status] : present) {
        progress();
        if (!keptByFirstPass(held(entryAt, path), unstored, path, status))
            countRemoved(need, status);
    }
    auto at = present.begin();
    for (const auto& [relative, entry] : index) {
        progress();
        while (at != present.end() && at->first < relative)
            ++at;
        const EntryStatus* found = at != present.end() && at->first == relative &&
                                           keptByFirstPass(&entry, unstored, relative, at->second)
                                       ? &at->second
                                       : nullptr;
        bool lacking = !found;
        if (found && entry.type == GuestDiskEntry::Type::file &&
            !(found->links == 1 && (matches(entry, *found) || unstored.holds(relative)))) {
            // Replaced: the working copy's file goes just before the disk's is copied.
            lacking = true;
            countRemoved(need, *found);
        }
        if (lacking)
            need.add(entry);
    }
    if (auto refusal = guestDiskUnpackRefusal(need, *room, disk, root.path()))
        throw std::move(*refusal);
}

// Copies an entry's bytes out of the disk into a new file of the folder, checking them; its holes
// stay holes. Returns the file's stamp. A copy cut short (a read or write that failed, damage, a
// stop) leaves no file behind: a later start could take a part of a file for a whole one.
GuestDiskStamp copyOut(const GuestDiskStoreFile& disk, const GuestDiskEntry& entry, const OpenFolder& folder,
                       const std::string& name, std::vector<char>& buffer,
                       const GuestDiskStore::Progress& progress) {
    const auto failed = [&](int error) { return unpackFailure(disk.path(), folder.path() / name, error); };
    const UniqueFd file(::openat(folder.descriptor(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        throw failed(errno);
    try {
        // Sized first, so only the data is written; a size the host's file system cannot take
        // fails here, before anything is read.
        if (::ftruncate(file.get(), off_t(entry.size)) != 0)
            throw failed(errno);
        const Hasher hasher = newHasher();
        if (buffer.empty())
            buffer.resize(kChunk);
        // Each chunk copied is a step of progress.
        const DataCopied copied = [&](std::string_view bytes, std::uint64_t) {
            progress();
            EVP_DigestUpdate(hasher.get(), bytes.data(), bytes.size());
        };
        std::uint64_t at = 0;
        for (const GuestDiskExtent& extent : entry.extents) {
            if (extent.hole()) {
                hashHole(hasher, extent.length);
                at += extent.length;
                continue;
            }
            try {
                if (copyDataRange(disk.fd(), extent.offset, file.get(), at, extent.length, buffer, copied) <
                    extent.length)
                    throw disk.unreadable(0);
            } catch (const DataCopyError& error) {
                throw error.side() == DataCopyError::Side::read ? disk.unreadable(error.error())
                                                                : failed(error.error());
            }
            at += extent.length;
        }
        if (digestOf(hasher) != entry.digest)
            throw guestDiskError(disk.path(), "are damaged.");
    } catch (...) {
        ::unlinkat(folder.descriptor(), name.c_str(), 0);
        throw;
    }
    ::fchmod(file.get(), entry.mode);
    const timespec times[2] = {{entry.modifiedSeconds, long(entry.modifiedNanoseconds)},
                               {entry.modifiedSeconds, long(entry.modifiedNanoseconds)}};
    ::futimens(file.get(), times);
    struct stat status {};
    ::fstat(file.get(), &status);
    return stampOf(status);
}

// Brings the folder to the index; records the stamp of every file it copied. True when any was.
// Every entry is reached from the folder's own descriptors, never through a link, and a file is
// written only as a new one: a link or a second name of a file elsewhere is replaced, not followed.
// What the last commit did not store stays as the guest has it, unless the disk holds an entry of
// another kind there. Each entry looked at, removed or made, and each chunk copied, is a step of
// progress.
bool reconcile(const GuestDiskStoreFile& disk, GuestDiskIndex& index, const OpenFolder& root,
               const GuestDiskStore::Progress& progress) {
    const auto failed = [&](std::string_view relative, int error) {
        return unpackFailure(disk.path(), root.path() / relative, error);
    };
    const UnstoredPaths unstored(disk.path());
    Survey present = survey(root, disk.path(), progress);
    requireRoom(disk.path(), index, present, unstored, root, progress);
    // What the disk does not hold goes, deepest first: what lies deeper than a path reaches first
    // of all, each removed from the folder that holds it. What goes deeper still even from there
    // stays as it stands, with the folders on the way to it, and the record beside the disk names
    // it, so that the stop says so rather than its files living on unnamed in the working copy.
    {
        std::vector<GuestDiskUnstoredEntry> leftAsItStands;
        OpenFolderChain folders(root);
        const auto removed = [&](std::string_view relative) {
            const auto [folder, name] = OpenFolderChain::split(relative);
            const OpenFolder* parent = folders.folder(folder);
            const int error = parent ? parent->remove(std::string(name)) : errno;
            if (error == ENAMETOOLONG) {
                if (leftAsItStands.empty())
                    qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
                        FolderTreeWalk::Failure{error, std::string(relative)}.sentence(root.path())));
                leftAsItStands.push_back({std::string(relative), GuestDiskUnstoredReason::pathTooLong});
                return false;
            }
            if (error != 0)
                throw failed(relative, error);
            return true;
        };
        for (auto it = present.tooDeep.rbegin(); it != present.tooDeep.rend(); ++it) {
            progress();
            if (!unstored.holds(*it))
                removed(*it);
        }
        for (auto it = present.rbegin(); it != present.rend(); ++it) {
            progress();
            const auto entry = index.find(it->first);
            if (keptByFirstPass(entry != index.end() ? &entry->second : nullptr, unstored, it->first,
                                it->second))
                continue;
            if (removed(it->first))
                it->second.mode = 0;
        }
        unstored.recordLeftAsTheyStand(disk.path(), leftAsItStands);
    }
    const auto find = [&](std::string_view path) -> const EntryStatus* {
        const auto it =
            std::lower_bound(present.begin(), present.end(), path,
                             [](const auto& found, std::string_view p) { return found.first < p; });
        return it != present.end() && it->first == path && it->second.mode != 0 ? &it->second : nullptr;
    };
    bool restamped = false;
    // Made by the first copy: a start whose folder is up to date, the common case, copies nothing
    // and would fault in a zeroed mebibyte for nothing.
    std::vector<char> buffer;
    OpenFolderChain folders(root, S_IRWXU);
    for (auto& [relative, entry] : index) {
        progress();
        const auto [folderPath, nameInFolder] = OpenFolderChain::split(relative);
        const std::string name(nameInFolder);
        const OpenFolder* parent = folders.folder(folderPath);
        if (!parent)
            throw failed(relative, errno);
        const EntryStatus* found = find(relative);
        switch (entry.type) {
            case GuestDiskEntry::Type::folder:
                // Open to this user until everything in it is made; its own mode comes last.
                if (!found && ::mkdirat(parent->descriptor(), name.c_str(), 0700) != 0)
                    throw failed(relative, errno);
                break;
            case GuestDiskEntry::Type::link:
                if (found) {
                    if (parent->linkTarget(name) == entry.target || unstored.holds(relative))
                        break;
                    if (const int error = parent->remove(name))
                        throw failed(relative, error);
                }
                if (::symlinkat(entry.target.c_str(), parent->descriptor(), name.c_str()) != 0)
                    throw failed(relative, errno);
                break;
            case GuestDiskEntry::Type::file:
                if (found && found->links == 1 && (matches(entry, *found) || unstored.holds(relative)))
                    break;
                if (found)
                    if (const int error = parent->remove(name))
                        throw failed(relative, error);
                entry.stamp = copyOut(disk, entry, *parent, name, buffer, progress);
                restamped = true;
                break;
        }
    }
    // The folders' own modes, each once nothing more is made in it: deepest first, so a folder
    // the guest made unreadable (000) or unwritable (500) shuts only after what it holds is in.
    folders.clear();
    for (auto it = index.rbegin(); it != index.rend(); ++it) {
        if (it->second.type != GuestDiskEntry::Type::folder)
            continue;
        progress();
        const auto [folderPath, nameInFolder] = OpenFolderChain::split(it->first);
        const std::string name(nameInFolder);
        const OpenFolder* parent = folders.folder(folderPath);
        const auto status = parent ? parent->entryStatus(name) : std::nullopt;
        if (!status)
            throw failed(it->first, errno);
        if ((status->st_mode & 07777) != it->second.mode)
            if (const int error = parent->setMode(name, it->second.mode))
                throw failed(it->first, error);
    }
    return restamped;
}

// As soon as the index is counted: a disk that lists more than the working copy's file system
// could hold even if all it holds were the working copy's is refused before the index is read,
// which for a crafted one takes far longer than the count and as much memory as it states.
std::function<void(const GuestDiskIndexCount&)> roomCheckFor(const OpenFolder& folder, const fs::path& disk) {
    return [&folder, disk](const GuestDiskIndexCount& count) {
        if (const auto room = GuestDiskHostRoom::of(folder.descriptor()))
            if (auto refusal = guestDiskUnpackRefusal(count, *room, disk, folder.path()))
                throw std::move(*refusal);
    };
}

// After a start brought the working copy to the disk's current state without a commit, which
// would have noted it: a start before the next commit then keeps it.
void noteWorkingCopy(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot, const OpenFolder& folder) {
    GuestDiskSynced note;
    if (const int error = noteGuestDiskWorkingCopy(disk, folder, std::nullopt, slot, note))
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The note of the state the guest's working copy of the disk image '" + disk.path().string() +
            "' comes from cannot be written: " + std::strerror(error) +
            "; the next commit writes it, or else the next start brings the working copy to the disk "
            "again."));
}

}  // namespace

GuestDiskStore::GuestDiskStore(fs::path disk, GuestDiskBounds bounds, std::optional<std::uint64_t> memory,
                               GuestDiskFault fault)
    : m_disk(std::move(disk)), m_bounds(bounds), m_memory(memory), m_fault(std::move(fault)) {
    // One figure for both: what a start refuses to hold, a commit never writes.
    if (m_memory)
        m_bounds.memory = std::min(m_bounds.memory, *m_memory);
    if (m_bounds.memory != GuestDiskBounds().memory)
        m_memory = m_bounds.memory;
}

GuestDiskStore::~GuestDiskStore() = default;

int GuestDiskStore::forgetWorkingCopy(const fs::path& disk) {
    // The note first: without it a start brings the working copy to the disk whatever else stays.
    if (const int error = dropGuestDiskSynced(disk))
        return error;
    if (const int error = dropGuestDiskSettled(disk))
        return error;
    if (const int error = writeGuestDiskUnstored(disk, {}))
        return error;
    return writeGuestDiskWidened(disk, {});
}

GuestDiskState& GuestDiskStore::state(const GuestDiskStoreFile& disk, const Progress& progress,
                                      const std::function<void(const GuestDiskIndexCount&)>& counted) {
    if (!m_state || m_state->current != disk.current())
        m_state = GuestDiskState::load(disk, m_bounds, progress, m_memory, counted);
    return *m_state;
}

void GuestDiskStore::restore(const fs::path& root) const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY, m_fault);
    const auto state = GuestDiskState::load(disk, m_bounds, {}, m_memory);
    const OpenFolder folder = openWorkingCopy(root, m_disk);
    if (state->legacy) {
        clearFolder(folder, m_disk);
        unpackVersion1Tree(disk, state->current->first, folder);
        return;
    }
    reconcile(disk, state->index, folder, [] {});
}

GuestDiskIndex GuestDiskStore::currentIndex() const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY);
    return GuestDiskState::load(disk, m_bounds, {}, m_memory)->index;
}

void GuestDiskStore::checkOut(const fs::path& root) {
    OpenFolder folder = openWorkingCopy(root, m_disk);
    checkOut(folder);
}

bool GuestDiskStore::comesFromCurrentState(const GuestDiskStoreFile& disk, const OpenFolder& folder) const {
    // A version-1 tree is unpacked anew whatever the note says.
    const auto current = disk.current();
    if (!current || current->first.version == 1)
        return false;
    const auto synced = readGuestDiskSynced(m_disk);
    const auto identity = guestDiskWorkingCopyIdentity(folder, disk.fault(GuestDiskCall::birth) == 0);
    if (!synced || !identity)
        return false;
    if (isNotedWorkingCopy(*synced, *identity, current->first))
        return true;
    // The same inode, but nothing that a folder made anew in a removed one's place could not share:
    // what the guest left since the last commit cannot be told from an empty folder.
    const bool marked = std::any_of(synced->states.begin(), synced->states.end(),
                                    [](const GuestDiskSyncedState& state) { return !state.token.empty(); });
    if (synced->workingCopy.inode == identity->inode && synced->workingCopy.device == identity->device &&
        !identity->born() && !marked)
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
            "The guest's working copy '" + folder.path().string() +
            "' cannot be told from a folder made anew in its place: its file system keeps no birth "
            "time, and the note of its last commit names no mark of the folder's own (written by an "
            "earlier build, or where the folder takes no extended attributes). It is brought to the "
            "disk's state."));
    return false;
}

bool GuestDiskStore::keepsWorkingCopy(const OpenFolder& folder) const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY, m_fault);
    return comesFromCurrentState(disk, folder);
}

void GuestDiskStore::checkOut(OpenFolder& folder, const Progress& given) {
    const Progress progress = given ? given : Progress([] {});
    const WorkingCopy copy = checkOutBeside(folder, progress, {});
    // Nothing ran in it since the guest left it settled: the next start needs no look either.
    if (copy == WorkingCopy::settled)
        noteSettled(folder);
    if (copy != WorkingCopy::kept)
        return;
    // What the disk lacks of the guest's newest state is stored now.
    const GuestDiskStoreFile disk(m_disk, O_RDWR, m_fault);
    try {
        commitChanges(disk, folder, {""}, {}, true, progress);
    } catch (const VirtError& failure) {
        // Nothing is lost: the working copy stays as it is, the record names what the disk did
        // not take (so the stop says so and a later commit tries it again), and a disk that can
        // take no more changes still starts.
        qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(failure.message()));
    }
}

GuestDiskStore::WorkingCopy GuestDiskStore::checkOutBeside(OpenFolder& folder, const Progress& given,
                                                           const std::function<void()>& beside) {
    // Every slow piece of a start steps: loading the index, taking back widened modes, bringing
    // the folder to the disk and the commit after it. The guest's start waits only while it moves.
    const Progress progress = given ? given : Progress([] {});
    const GuestDiskStoreFile disk(m_disk, O_RDWR, m_fault);
    // What an earlier start set aside was told then.
    writeGuestDiskSetAside(m_disk, std::nullopt);
    try {
        const bool kept = comesFromCurrentState(disk, folder);
        // Taken away before anything may change the working copy: whatever does is looked at by
        // the next start.
        const auto settledNote = readGuestDiskSettled(m_disk);
        if (const int error = dropGuestDiskSettled(m_disk))
            throw guestDiskError(m_disk,
                                 "cannot be started: the note that its working copy was left as "
                                 "the disk holds it cannot be removed: " +
                                     std::string(std::strerror(error)) + ".");
        if (kept) {
            const bool settled =
                settledNote &&
                settledNote == guestDiskSettledAs(folder, disk.current()->first);
            // The guest's newest state: every entry stays as the guest left it, but for the modes a
            // commit cut short left widened, which are the guest's no longer.
            putBackGuestDiskWidened(m_disk, folder);
            writeGuestDiskWidened(m_disk, {});
            // The index is still loaded here, so that a damaged disk, or one whose index the
            // machine cannot hold, fails the start; the work beside it goes on meanwhile.
            std::future<void> besideLoad;
            if (beside) {
                try {
                    besideLoad = std::async(std::launch::async, beside);
                } catch (const std::system_error&) {
                    // No thread to be had: it runs after the load.
                }
            }
            try {
                state(disk, progress);
            } catch (...) {
                if (besideLoad.valid())
                    besideLoad.wait();
                throw;
            }
            if (besideLoad.valid())
                besideLoad.get();
            else if (beside)
                beside();
            return settled ? WorkingCopy::settled : WorkingCopy::kept;
        }
        GuestDiskState& current = state(disk, progress, roomCheckFor(folder, m_disk));
        if (current.legacy) {
            clearFolder(folder, m_disk);
            unpackVersion1Tree(disk, current.current->first, folder);
            Commit commit(disk, current, m_bounds, m_widened, folder, true, progress);
            commit.visit("");
            commit.revisitUnstored();
            commit.finish();
            writeGuestDiskWidened(m_disk, {});
        } else {
            // A commit cut short left the modes it widened as they were then: the guest's own are
            // the recorded ones.
            const bool modesTaken = takeGuestDiskWidened(m_disk, folder, current.index, progress);
            // The copied files' stamps go into a new index; their bytes stay where they are. A
            // disk without a state gets an empty one, which the note can name.
            bool restamped = false;
            try {
                restamped = reconcile(disk, current.index, folder, progress);
            } catch (const UnpackFailure& failure) {
                // A working copy this user may not clear (another user's folder in a bundle from
                // someone else) would fail every start: it is set aside whole, and the guest starts
                // from the disk in a new one.
                if (!failure.refused())
                    throw;
                folder = setAside(folder, m_disk, failure);
                restamped = reconcile(disk, current.index, folder, progress);
            }
            if ((restamped || modesTaken || !current.current) && disk.hasRoom())
                Commit(disk, current, m_bounds, m_widened, folder, true, progress)
                    .finish(Commit::Written::everySegment);
            else if (current.current)
                noteWorkingCopy(disk, current.current->first, folder);
            writeGuestDiskWidened(m_disk, {});
        }
    } catch (...) {
        m_state.reset();
        throw;
    }
    if (beside)
        beside();
    return WorkingCopy::broughtToDisk;
}

bool GuestDiskStore::noteSettled(const OpenFolder& root) {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY, m_fault);
    const auto unstored = readGuestDiskUnstored(m_disk);
    const auto widened = readGuestDiskWidened(m_disk);
    if (!unstored || !unstored->empty() || !widened || !widened->empty() ||
        !comesFromCurrentState(disk, root))
        return false;
    const auto settled = guestDiskSettledAs(root, disk.current()->first);
    return settled && disk.fault(GuestDiskCall::record) == 0 && writeGuestDiskSettled(m_disk, *settled) == 0;
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const fs::path& root) {
    return commit(root, {""});
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const fs::path& root, const std::set<std::string>& changed,
                                                  const SlashPathSet& folders) {
    const auto folder = OpenFolder::open(root);
    if (!folder)
        throw guestDiskError(m_disk, "cannot be written: '" + root.string() +
                                         "' cannot be read: " + std::strerror(errno) + ".");
    return commit(*folder, changed, folders);
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const OpenFolder& root,
                                                  const std::set<std::string>& changed,
                                                  const SlashPathSet& folders,
                                                  const SlashPathSet& lookedAtAlready,
                                                  const Progress& progress) {
    const GuestDiskStoreFile disk(m_disk, O_RDWR, m_fault);
    if (!disk.hasRoom())
        throw guestDiskError(m_disk, "have no room: the disk is too small.");
    return commitChanges(disk, root, changed, folders, false, progress, lookedAtAlready);
}

GuestDiskStore::OwnChanges GuestDiskStore::commitChanges(
    const GuestDiskStoreFile& disk, const OpenFolder& root, const std::set<std::string>& changed,
    const SlashPathSet& folders, bool alone, const Progress& progress, const SlashPathSet& lookedAtAlready) {
    std::optional<Commit> commit;
    try {
        GuestDiskState& current = state(disk);
        commit.emplace(disk, current, m_bounds, m_widened, root, alone, progress);
        commit->lookedAtAlready(lookedAtAlready);
        // A version-1 tree has no index to update: the whole folder is written.
        if (current.legacy)
            commit->visit("");
        commit->visit(changed, folders);
        commit->revisitUnstored();
        commit->finish();
        if (!commit->madeRoomForUnstored())
            return commit->ownChanges();
        // What did not fit beside the blocks the last state held may fit now that they are free.
        OwnChanges own = commit->ownChanges();
        commit.emplace(disk, current, m_bounds, m_widened, root, alone, progress);
        commit->revisitUnstored();
        commit->finish();
        for (auto& [path, stamp] : commit->ownChanges())
            own[path] = stamp;
        return own;
    } catch (...) {
        if (commit) {
            commit->abandon();
            // Its blocks given back first: the host's file system that ran full may take the record.
            std::set<std::string> asked = changed;
            asked.insert(folders.begin(), folders.end());
            commit->keepAfterFailure(asked);
        }
        m_state.reset();
        throw;
    }
}

}  // namespace pelko::platform
