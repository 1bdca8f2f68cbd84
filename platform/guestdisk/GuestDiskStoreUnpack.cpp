// Bringing a working copy to the disk's state: what the disk lacks goes, what it holds and the
// folder lacks is copied out, each entry reached from the folder's own descriptors.
#include "platform/guestdisk/GuestDiskStoreUnpack.h"

#include "platform/files/DataCopy.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/NoReplaceRename.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/SlashPath.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskEntryStatus.h"
#include "platform/guestdisk/GuestDiskHashing.h"
#include "platform/guestdisk/GuestDiskSetAside.h"
#include "platform/guestdisk/GuestDiskText.h"
#include "platform/guestdisk/GuestDiskUnpackRoom.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/text/TerminalText.h"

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

namespace pelko::platform::guest_disk {

namespace fs = std::filesystem;

namespace {

UnpackFailure unpackFailure(const fs::path& disk, const fs::path& path, int error) {
    return {guestDiskError(disk,
                           "cannot be unpacked into '" + path.string() + "': " + std::strerror(error) + "."),
            error};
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

Survey survey(const OpenFolder& root, const fs::path& disk, const GuestDiskState::Progress& progress) {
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
                 const UnstoredPaths& unstored, const OpenFolder& root,
                 const GuestDiskState::Progress& progress) {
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
                       const GuestDiskState::Progress& progress) {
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

// What each pass of reconcile() works from.
struct Unpacking {
    const GuestDiskStoreFile& disk;
    const OpenFolder& root;
    const UnstoredPaths& unstored;
    const GuestDiskState::Progress& progress;

    UnpackFailure failed(std::string_view relative, int error) const {
        return unpackFailure(disk.path(), root.path() / relative, error);
    }
};

// What the disk does not hold goes, deepest first: what lies deeper than a path reaches first
// of all, each removed from the folder that holds it. What goes deeper still even from there
// stays as it stands, with the folders on the way to it, and the record beside the disk names
// it, so that the stop says so rather than its files living on unnamed in the working copy.
// What is removed is marked so in `present` (mode 0).
void removeWhatTheDiskLacks(const Unpacking& unpacking, const GuestDiskIndex& index, Survey& present) {
    const OpenFolder& root = unpacking.root;
    const UnstoredPaths& unstored = unpacking.unstored;
    const GuestDiskState::Progress& progress = unpacking.progress;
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
            throw unpacking.failed(relative, error);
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
        if (keptByFirstPass(entry != index.end() ? &entry->second : nullptr, unstored, it->first, it->second))
            continue;
        if (removed(it->first))
            it->second.mode = 0;
    }
    unstored.recordLeftAsTheyStand(unpacking.disk.path(), leftAsItStands);
}

// Makes what the disk holds and the folder lacks, or holds otherwise, through `folders`, each
// folder open to this user until everything in it is made; records the stamp of every file it
// copied. True when any was.
bool makeWhatTheDiskHolds(const Unpacking& unpacking, GuestDiskIndex& index, const Survey& present,
                          OpenFolderChain& folders) {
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
    for (auto& [relative, entry] : index) {
        unpacking.progress();
        const auto [folderPath, nameInFolder] = OpenFolderChain::split(relative);
        const std::string name(nameInFolder);
        const OpenFolder* parent = folders.folder(folderPath);
        if (!parent)
            throw unpacking.failed(relative, errno);
        const EntryStatus* found = find(relative);
        switch (entry.type) {
            case GuestDiskEntry::Type::folder:
                // Open to this user until everything in it is made; its own mode comes last.
                if (!found && ::mkdirat(parent->descriptor(), name.c_str(), 0700) != 0)
                    throw unpacking.failed(relative, errno);
                break;
            case GuestDiskEntry::Type::link:
                if (found) {
                    if (parent->linkTarget(name) == entry.target || unpacking.unstored.holds(relative))
                        break;
                    if (const int error = parent->remove(name))
                        throw unpacking.failed(relative, error);
                }
                if (::symlinkat(entry.target.c_str(), parent->descriptor(), name.c_str()) != 0)
                    throw unpacking.failed(relative, errno);
                break;
            case GuestDiskEntry::Type::file:
                if (found && found->links == 1 &&
                    (matches(entry, *found) || unpacking.unstored.holds(relative)))
                    break;
                if (found)
                    if (const int error = parent->remove(name))
                        throw unpacking.failed(relative, error);
                entry.stamp = copyOut(unpacking.disk, entry, *parent, name, buffer, unpacking.progress);
                restamped = true;
                break;
        }
    }
    return restamped;
}

// The folders' own modes, each once nothing more is made in it: deepest first, so a folder
// the guest made unreadable (000) or unwritable (500) shuts only after what it holds is in.
void setFolderModes(const Unpacking& unpacking, const GuestDiskIndex& index, OpenFolderChain& folders) {
    for (auto it = index.rbegin(); it != index.rend(); ++it) {
        if (it->second.type != GuestDiskEntry::Type::folder)
            continue;
        unpacking.progress();
        const auto [folderPath, nameInFolder] = OpenFolderChain::split(it->first);
        const std::string name(nameInFolder);
        const OpenFolder* parent = folders.folder(folderPath);
        const auto status = parent ? parent->entryStatus(name) : std::nullopt;
        if (!status)
            throw unpacking.failed(it->first, errno);
        if ((status->st_mode & 07777) != it->second.mode)
            if (const int error = parent->setMode(name, it->second.mode))
                throw unpacking.failed(it->first, error);
    }
}

}  // namespace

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

OpenFolder setAside(const OpenFolder& folder, const fs::path& disk, const std::string& why,
                    GuestDiskSetAsideReason reason, const VirtError& failure) {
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
    writeGuestDiskSetAside(disk, aside, reason);
    qCWarning(guestDiskLog).noquote() << QString::fromStdString(terminalSafeText(
        why + " The guest's working copy is set aside as '" +
        (folder.path().parent_path() / aside).string() +
        "', and a new one is made from the disk image: what the disk did not hold stays there."));
    return std::move(*made);
}

bool reconcile(const GuestDiskStoreFile& disk, GuestDiskIndex& index, const OpenFolder& root,
               const GuestDiskState::Progress& progress) {
    const UnstoredPaths unstored(disk.path());
    const Unpacking unpacking{disk, root, unstored, progress};
    Survey present = survey(root, disk.path(), progress);
    requireRoom(disk.path(), index, present, unstored, root, progress);
    removeWhatTheDiskLacks(unpacking, index, present);
    OpenFolderChain folders(root, S_IRWXU);
    const bool restamped = makeWhatTheDiskHolds(unpacking, index, present, folders);
    folders.clear();
    setFolderModes(unpacking, index, folders);
    return restamped;
}

GuestDiskState::Counted roomCheckFor(const OpenFolder& folder, const fs::path& disk) {
    return [&folder, disk](const GuestDiskIndexCount& count) {
        if (const auto room = GuestDiskHostRoom::of(folder.descriptor()))
            if (auto refusal = guestDiskUnpackRefusal(count, *room, disk, folder.path()))
                throw std::move(*refusal);
    };
}

}  // namespace pelko::platform::guest_disk
