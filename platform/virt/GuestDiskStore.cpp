// Loading the current state, bringing a working copy to it, and commits that write only what
// changed before the slot switch makes them current.
#include "platform/virt/GuestDiskStore.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/FolderTreeWalk.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/UniqueFd.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/GuestDiskStoreLegacy.h"
#include "platform/virt/VirtError.h"

#include <QLoggingCategory>
#include <QString>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

Q_LOGGING_CATEGORY(diskLog, "pelkovm.virt.disk")

constexpr std::size_t kChunk = 1 << 20;

using Hasher = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Hasher newHasher() {
    Hasher hasher(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr);
    return hasher;
}

GuestDiskDigest digestOf(const Hasher& hasher) {
    GuestDiskDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(hasher.get(), digest.data(), &length);
    return digest;
}

GuestDiskEntry::Type typeOf(mode_t mode) {
    return S_ISDIR(mode)   ? GuestDiskEntry::Type::folder
           : S_ISLNK(mode) ? GuestDiskEntry::Type::link
                           : GuestDiskEntry::Type::file;
}

bool isKept(mode_t mode) {
    return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode);
}

GuestDiskStamp stampOf(const struct stat& status) {
    return {std::uint64_t(status.st_ino), std::int64_t(status.st_ctim.tv_sec),
            std::uint32_t(status.st_ctim.tv_nsec)};
}

// The file in the working copy is as its entry's bytes were written.
bool matches(const GuestDiskEntry& entry, const struct stat& status) {
    return entry.type == GuestDiskEntry::Type::file && S_ISREG(status.st_mode) && entry.stamp.known() &&
           entry.stamp == stampOf(status) && entry.size == std::uint64_t(status.st_size) &&
           entry.modifiedSeconds == status.st_mtim.tv_sec &&
           entry.modifiedNanoseconds == std::uint32_t(status.st_mtim.tv_nsec) &&
           entry.mode == (status.st_mode & 07777);
}

std::string childPath(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

VirtError unpackFailure(const fs::path& disk, const fs::path& path, int error) {
    return guestDiskError(disk,
                          "cannot be unpacked into '" + path.string() + "': " + std::strerror(error) + ".");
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

// What the working copy holds, by relative path, each entry as it stands: links are never
// followed. What lies deeper than any path could reach is passed over, with a line in the log: the
// disk holds no such path, and the guest's own files there stay as they are.
void survey(const OpenFolder& root, std::map<std::string, struct stat>& found) {
    const FolderTreeWalk walk(FolderTreeWalk::Unreadable::passedOver, [&](const FolderTreeWalk::Entry& entry) {
        found.emplace(std::string(entry.path), entry.status);
        // Opened to this user before the walk goes in (a guest's folder of mode 000 or 500 would
        // keep the unpacking out); the unpacking gives every folder the disk's mode when done.
        if (S_ISDIR(entry.status.st_mode))
            OpenFolder::grantOwnerAt(entry.folder, std::string(entry.name), S_IRWXU);
        return 0;
    });
    if (const auto failure = walk.walk(root.descriptor()))
        qCWarning(diskLog).noquote() << QString::fromStdString(terminalSafeText(failure->sentence(root.path())));
}

}  // namespace

struct GuestDiskStore::State {
    std::optional<std::pair<GuestDiskSlot, int>> current;
    GuestDiskIndex index;
    GuestDiskStoreSpace space;
    GuestDiskExtent indexExtent;
    // A version-1 tree that is still the current state.
    bool legacy = false;

    static std::unique_ptr<State> load(const GuestDiskStoreFile& disk) {
        auto state = std::make_unique<State>(
            State{disk.current(),
                  {},
                  GuestDiskStoreSpace(disk.floor(), disk.hasRoom() ? disk.ceiling() : 0),
                  {},
                  false});
        if (!state->current)
            return state;
        const GuestDiskSlot& slot = state->current->first;
        const auto damaged = [&] { return guestDiskError(disk.path(), "are damaged."); };
        state->indexExtent = {slot.offset, slot.length};
        if (slot.offset % GuestDiskStoreFile::block != 0 || slot.length > disk.ceiling() - disk.floor() ||
            !state->space.take(state->indexExtent))
            throw damaged();
        if (slot.version == 1) {
            state->legacy = true;
            return state;
        }
        if (slot.length > guestDiskIndexLimit)
            throw damaged();
        const std::string bytes = disk.read(slot.offset, slot.length);
        if (guestDiskSHA256(bytes.data(), bytes.size()) != slot.digest)
            throw damaged();
        auto index = decodeGuestDiskIndex(bytes, disk.floor(), disk.ceiling());
        if (!index)
            throw damaged();
        state->index = std::move(*index);
        for (const auto& [path, entry] : state->index)
            for (const GuestDiskExtent& extent : entry.extents)
                if (!state->space.take(extent))
                    throw damaged();
        return state;
    }
};

namespace {

// Copies an entry's bytes out of the disk into a new file of the folder, checking them. Returns
// the file's stamp.
GuestDiskStamp copyOut(const GuestDiskStoreFile& disk, const GuestDiskEntry& entry, const OpenFolder& folder,
                       const std::string& name, std::vector<char>& buffer) {
    const auto failed = [&](int error) { return unpackFailure(disk.path(), folder.path() / name, error); };
    const UniqueFd file(::openat(folder.descriptor(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        throw failed(errno);
    const Hasher hasher = newHasher();
    if (buffer.empty())
        buffer.resize(kChunk);
    for (const GuestDiskExtent& extent : entry.extents) {
        for (std::uint64_t done = 0; done < extent.length;) {
            const std::size_t part =
                std::size_t(std::min<std::uint64_t>(buffer.size(), extent.length - done));
            disk.read(extent.offset + done, buffer.data(), part);
            EVP_DigestUpdate(hasher.get(), buffer.data(), part);
            if (const int failure = DescriptorIO::writeAll(file.get(), {buffer.data(), part}, kChunk))
                throw failed(failure);
            done += part;
        }
    }
    if (digestOf(hasher) != entry.digest) {
        ::unlinkat(folder.descriptor(), name.c_str(), 0);
        throw guestDiskError(disk.path(), "are damaged.");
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
bool reconcile(const GuestDiskStoreFile& disk, GuestDiskIndex& index, const OpenFolder& root) {
    const auto failed = [&](const std::string& relative, int error) {
        return unpackFailure(disk.path(), root.path() / relative, error);
    };
    std::map<std::string, struct stat> present;
    survey(root, present);
    // What the disk does not hold goes, deepest first.
    {
        OpenFolderChain folders(root);
        for (auto it = present.rbegin(); it != present.rend();) {
            const auto entry = index.find(it->first);
            if (entry != index.end() && entry->second.type == typeOf(it->second.st_mode) &&
                isKept(it->second.st_mode)) {
                ++it;
                continue;
            }
            const auto [folder, name] = OpenFolderChain::split(it->first);
            const OpenFolder* parent = folders.folder(folder);
            if (const int error = parent ? parent->remove(std::string(name)) : errno)
                throw failed(it->first, error);
            it = std::make_reverse_iterator(present.erase(std::next(it).base()));
        }
    }
    bool restamped = false;
    // Made by the first copy: a start whose folder is up to date, the common case, copies nothing
    // and would fault in a zeroed mebibyte for nothing.
    std::vector<char> buffer;
    OpenFolderChain folders(root, S_IRWXU);
    for (auto& [relative, entry] : index) {
        const auto [folderPath, nameInFolder] = OpenFolderChain::split(relative);
        const std::string name(nameInFolder);
        const OpenFolder* parent = folders.folder(folderPath);
        if (!parent)
            throw failed(relative, errno);
        const auto found = present.find(relative);
        switch (entry.type) {
            case GuestDiskEntry::Type::folder:
                // Open to this user until everything in it is made; its own mode comes last.
                if (found == present.end() && ::mkdirat(parent->descriptor(), name.c_str(), 0700) != 0)
                    throw failed(relative, errno);
                break;
            case GuestDiskEntry::Type::link:
                if (found != present.end()) {
                    if (parent->linkTarget(name) == entry.target)
                        break;
                    if (const int error = parent->remove(name))
                        throw failed(relative, error);
                }
                if (::symlinkat(entry.target.c_str(), parent->descriptor(), name.c_str()) != 0)
                    throw failed(relative, errno);
                break;
            case GuestDiskEntry::Type::file:
                if (found != present.end() && found->second.st_nlink == 1 && matches(entry, found->second))
                    break;
                if (found != present.end())
                    if (const int error = parent->remove(name))
                        throw failed(relative, error);
                entry.stamp = copyOut(disk, entry, *parent, name, buffer);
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

}  // namespace

namespace {

// A file opened to this user for a moment, its own mode put back when done, unless someone changed
// the mode meanwhile.
class WidenedFile {
public:
    WidenedFile(const OpenFolder& folder, std::string name, mode_t before)
        : m_folder(folder), m_name(std::move(name)), m_before(before) {}
    ~WidenedFile() { putBack(); }
    WidenedFile(const WidenedFile&) = delete;
    WidenedFile& operator=(const WidenedFile&) = delete;

    // The file as opened (-1: not opened, its mode is put back through the folder).
    void hold(int fd) { m_fd = fd; }

    bool putBack() {
        if (m_done)
            return m_putBack;
        m_done = true;
        if (m_fd < 0) {
            m_putBack = m_folder.setMode(m_name, m_before) == 0;
            return m_putBack;
        }
        struct stat status {};
        m_putBack = ::fstat(m_fd, &status) == 0 && (status.st_mode & 07777) == (m_before | S_IRUSR) &&
                    ::fchmod(m_fd, m_before) == 0;
        return m_putBack;
    }

private:
    const OpenFolder& m_folder;
    std::string m_name;
    mode_t m_before;
    int m_fd = -1;
    bool m_done = false;
    bool m_putBack = false;
};

}  // namespace

// One commit: the entries it visits are brought up to date in the state's index, their bytes
// written to free blocks; finish() makes the result current.
class GuestDiskStore::Commit {
public:
    // `alone`: nothing else writes the folder meanwhile, so a stamp taken now stays true. Every
    // entry is read through the folders' descriptors from the root down, never by its path, so a
    // folder the guest swaps for a link meanwhile is met as that link, never read through.
    Commit(const GuestDiskStoreFile& disk, State& state, const OpenFolder& root, bool alone = false)
        : m_disk(disk),
          m_state(state),
          m_folders(root, S_IRUSR | S_IXUSR,
                    [this](const std::string& path, const struct stat& status) {
                        m_ownChanges[path] = stampOf(status);
                    }),
          m_alone(alone),
          m_buffer(kChunk) {}

    // The entries whose modes this commit opened to read them and then put back, with their stamp
    // after that: a watcher's word on them is this commit's own doing.
    GuestDiskStore::OwnChanges ownChanges() {
        m_folders.clear();
        return std::move(m_ownChanges);
    }

    void visit(const std::string& path) {
        if (path.empty()) {
            scanFolder(path);
            return;
        }
        if (!isSafeGuestPath(path) || m_visited.count(path))
            return;
        // An entry counts only under folders the index holds; a new folder is taken whole.
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const auto folder = m_state.index.find(path.substr(0, slash));
            if (folder == m_state.index.end() || folder->second.type != GuestDiskEntry::Type::folder) {
                visit(path.substr(0, slash));
                return;
            }
        }
        m_visited.insert(path);
        const auto [folderPath, nameInFolder] = OpenFolderChain::split(path);
        const std::string name(nameInFolder);
        const OpenFolder* parent = m_folders.folder(folderPath);
        const auto found = parent ? parent->entryStatus(name) : std::nullopt;
        if (!found) {
            // Gone, or under what is no folder now (a link): the disk no longer holds it. Out of
            // reach otherwise (no descriptor left): the disk keeps what it had.
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
                erase(path);
            return;
        }
        const struct stat& status = *found;
        if (!isKept(status.st_mode)) {
            erase(path);
            return;
        }
        auto known = m_state.index.find(path);
        if (known != m_state.index.end() && known->second.type != typeOf(status.st_mode)) {
            erase(path);
            known = m_state.index.end();
        }
        if (S_ISDIR(status.st_mode)) {
            GuestDiskEntry folder;
            folder.type = GuestDiskEntry::Type::folder;
            folder.mode = status.st_mode & 07777;
            if (known == m_state.index.end() || known->second.mode != folder.mode) {
                m_state.index[path] = folder;
                m_changed = true;
            }
            scanFolder(path);
        } else if (S_ISLNK(status.st_mode)) {
            GuestDiskEntry link;
            link.type = GuestDiskEntry::Type::link;
            link.mode = status.st_mode & 07777;
            const auto target = parent->linkTarget(name);
            if (!target) {
                erase(path);
            } else if (known == m_state.index.end() || known->second.target != *target) {
                link.target = *target;
                m_state.index[path] = link;
                m_changed = true;
            }
        } else if (known == m_state.index.end() || !matches(known->second, status)) {
            updateFile(*parent, name, path);
        }
    }

    // Writes the index and switches the slot to it, then gives back what the new state no
    // longer uses.
    void finish(bool force = false) {
        if (!m_changed && !force)
            return;
        const std::uint64_t generation = m_state.current ? m_state.current->first.generation + 1 : 1;
        if (generation > GuestDiskStoreFile::lastGeneration)
            throw guestDiskError(m_disk.path(),
                                 "cannot be written: the disk has taken all the changes it can.");
        if (guestDiskIndexItems(m_state.index) > guestDiskIndexItemLimit)
            throw tooMany();
        const std::string bytes = encodeGuestDiskIndex(m_state.index);
        if (bytes.size() > guestDiskIndexLimit)
            throw tooMany();
        GuestDiskExtent extent{m_disk.floor(), 0};
        if (!bytes.empty()) {
            const auto run = m_state.space.allocateRun(bytes.size());
            if (!run)
                throw full();
            extent = *run;
            m_written.push_back(extent);
            m_disk.write(extent.offset, bytes);
        }
        m_disk.flush();
        GuestDiskSlot slot;
        slot.version = formatVersion;
        slot.generation = generation;
        slot.offset = extent.offset;
        slot.length = extent.length;
        slot.digest = guestDiskSHA256(bytes.data(), bytes.size());
        const std::optional<int> currentIndex =
            m_state.current ? std::optional<int>(m_state.current->second) : std::nullopt;
        m_disk.switchTo(slot, currentIndex);
        m_written.clear();
        m_released.push_back(m_state.indexExtent);
        m_state.current = std::pair(slot, currentIndex ? 1 - *currentIndex : 0);
        m_state.indexExtent = extent;
        m_state.legacy = false;
        for (const GuestDiskExtent& released : m_released) {
            m_state.space.release(released);
            m_disk.discard(released.offset, GuestDiskStoreFile::roundUp(released.length));
        }
    }

    // After a failure before the switch: the blocks written for nothing are given back to the
    // host, whose file system may be the one that ran full.
    void abandon() const {
        for (const GuestDiskExtent& extent : m_written)
            m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
    }

private:
    VirtError full() const { return guestDiskError(m_disk.path(), "have no room left: the disk is full."); }
    VirtError tooMany() const {
        return guestDiskError(m_disk.path(),
                              "have no room left: the guest holds more files than the disk can list.");
    }

    void scanFolder(const std::string& folder) {
        const OpenFolder* here = m_folders.folder(folder);
        const auto names = here ? here->readNames() : std::nullopt;
        // Not to be listed (gone, or no descriptor left): what the disk holds of it stays, and a
        // folder that is gone is erased by its own visit.
        if (!names)
            return;
        std::set<std::string> seen;
        for (const std::string& name : *names)
            seen.insert(childPath(folder, name));
        for (const std::string& child : seen)
            visit(child);
        // What the index holds directly in the folder and the folder no longer does.
        const std::string prefix = folder.empty() ? std::string() : folder + "/";
        std::vector<std::string> gone;
        for (auto it = m_state.index.lower_bound(prefix);
             it != m_state.index.end() && it->first.starts_with(prefix); ++it)
            if (it->first.find('/', prefix.size()) == std::string::npos && !seen.count(it->first))
                gone.push_back(it->first);
        for (const std::string& path : gone)
            erase(path);
    }

    void erase(const std::string& path) {
        const std::string prefix = path + "/";
        auto it = m_state.index.find(path);
        if (it == m_state.index.end())
            it = m_state.index.lower_bound(prefix);
        while (it != m_state.index.end() && (it->first == path || it->first.starts_with(prefix))) {
            m_released.insert(m_released.end(), it->second.extents.begin(), it->second.extents.end());
            it = m_state.index.erase(it);
            m_changed = true;
        }
    }

    void updateFile(const OpenFolder& folder, const std::string& name, const std::string& path) {
        // A write in the same tick as the stat below would leave the change time as it is; such a
        // stamp is not trusted.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        const auto openFile = [&] {
            return UniqueFd(::openat(folder.descriptor(), name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        };
        UniqueFd file = openFile();
        // A file the guest made unreadable (mode 000) is still the guest's: opened to read it,
        // its mode put back right after.
        std::optional<WidenedFile> widened;
        if (!file && errno == EACCES) {
            if (const auto before = folder.grantOwner(name, S_IRUSR)) {
                widened.emplace(folder, name, *before);
                file = openFile();
                widened->hold(file.get());
            }
        }
        struct stat before {};
        if (!file || ::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
            // Gone or replaced meanwhile: its own event follows. Unreadable: the disk keeps what
            // it had.
            if (!file && (errno == ENOENT || errno == ELOOP))
                erase(path);
            return;
        }
        auto allocated = m_state.space.allocate(std::uint64_t(before.st_size));
        if (!allocated)
            throw full();
        m_written.insert(m_written.end(), allocated->begin(), allocated->end());
        std::vector<GuestDiskExtent> extents;
        const Hasher hasher = newHasher();
        std::uint64_t total = 0;
        bool ended = false;
        for (const GuestDiskExtent& extent : *allocated) {
            std::uint64_t filled = 0;
            while (!ended && filled < extent.length) {
                const std::size_t want =
                    std::size_t(std::min<std::uint64_t>(m_buffer.size(), extent.length - filled));
                const ssize_t got = DescriptorIO::readSome(file.get(), m_buffer.data(), want);
                if (got < 0)
                    throw guestDiskError(m_disk.path(), "cannot be written: '" + path + "' cannot be read: " +
                                                            std::strerror(errno) + ".");
                if (got == 0) {
                    ended = true;
                    break;
                }
                EVP_DigestUpdate(hasher.get(), m_buffer.data(), std::size_t(got));
                m_disk.write(extent.offset + filled, {m_buffer.data(), std::size_t(got)});
                filled += std::uint64_t(got);
            }
            total += filled;
            // A file that shrank meanwhile: the blocks it did not fill were never part of a state.
            const std::uint64_t used = GuestDiskStoreFile::roundUp(filled);
            if (used < GuestDiskStoreFile::roundUp(extent.length))
                m_state.space.release(
                    {extent.offset + used, GuestDiskStoreFile::roundUp(extent.length) - used});
            if (filled > 0)
                extents.push_back({extent.offset, filled});
        }
        struct stat after {};
        ::fstat(file.get(), &after);
        const bool same = stampOf(after) == stampOf(before) && after.st_size == before.st_size &&
                          std::uint64_t(before.st_size) == total;
        const auto past = [&](const timespec& time) {
            return m_alone || time.tv_sec < now.tv_sec || (time.tv_sec == now.tv_sec && time.tv_nsec < now.tv_nsec);
        };
        bool settled = same && past(before.st_ctim);
        mode_t mode = before.st_mode & 07777;
        if (widened) {
            // Putting the mode back moves the change time: the bytes read are the file's when its
            // modification time stayed as it was and lies in the past.
            const bool putBack = widened->putBack();
            ::fstat(file.get(), &after);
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
        entry.size = total;
        entry.digest = digestOf(hasher);
        entry.extents = std::move(extents);
        if (settled)
            entry.stamp = stampOf(before);
        auto& slot = m_state.index[path];
        m_released.insert(m_released.end(), slot.extents.begin(), slot.extents.end());
        slot = std::move(entry);
        m_changed = true;
    }

    const GuestDiskStoreFile& m_disk;
    State& m_state;
    OpenFolderChain m_folders;
    GuestDiskStore::OwnChanges m_ownChanges;
    bool m_alone;
    std::vector<char> m_buffer;
    std::set<std::string> m_visited;
    std::vector<GuestDiskExtent> m_released;
    std::vector<GuestDiskExtent> m_written;  // by this commit, until the switch
    bool m_changed = false;
};

GuestDiskStore::GuestDiskStore(fs::path disk) : m_disk(std::move(disk)) {}

GuestDiskStore::~GuestDiskStore() = default;

fs::path GuestDiskStore::workingFolder(const fs::path& disk) {
    return disk.parent_path() / ("." + disk.filename().string() + ".files");
}

GuestDiskStore::State& GuestDiskStore::state(const GuestDiskStoreFile& disk) {
    if (!m_state || m_state->current != disk.current())
        m_state = State::load(disk);
    return *m_state;
}

void GuestDiskStore::restore(const fs::path& root) const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY);
    const auto state = State::load(disk);
    const OpenFolder folder = openWorkingCopy(root, m_disk);
    if (state->legacy) {
        clearFolder(folder, m_disk);
        unpackVersion1Tree(disk, state->current->first, folder);
        return;
    }
    reconcile(disk, state->index, folder);
}

GuestDiskIndex GuestDiskStore::currentIndex() const {
    const GuestDiskStoreFile disk(m_disk, O_RDONLY);
    return State::load(disk)->index;
}

void GuestDiskStore::checkOut(const fs::path& root) {
    checkOut(openWorkingCopy(root, m_disk));
}

void GuestDiskStore::checkOut(const OpenFolder& folder) {
    const GuestDiskStoreFile disk(m_disk, O_RDWR);
    try {
        State& current = state(disk);
        if (current.legacy) {
            clearFolder(folder, m_disk);
            unpackVersion1Tree(disk, current.current->first, folder);
            Commit commit(disk, current, folder, true);
            commit.visit("");
            commit.finish();
            return;
        }
        // The copied files' stamps go into a new index; their bytes stay where they are.
        if (reconcile(disk, current.index, folder) && disk.hasRoom())
            Commit(disk, current, folder, true).finish(true);
    } catch (...) {
        m_state.reset();
        throw;
    }
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const fs::path& root) {
    return commit(root, {""});
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const fs::path& root, const std::set<std::string>& changed) {
    const auto folder = OpenFolder::open(root);
    if (!folder)
        throw guestDiskError(m_disk, "cannot be written: '" + root.string() + "' cannot be read: " +
                                         std::strerror(errno) + ".");
    return commit(*folder, changed);
}

GuestDiskStore::OwnChanges GuestDiskStore::commit(const OpenFolder& root, const std::set<std::string>& changed) {
    const GuestDiskStoreFile disk(m_disk, O_RDWR);
    if (!disk.hasRoom())
        throw guestDiskError(m_disk, "have no room: the disk is too small.");
    std::optional<Commit> commit;
    try {
        State& current = state(disk);
        commit.emplace(disk, current, root);
        // A version-1 tree has no index to update: the whole folder is written.
        if (current.legacy)
            commit->visit("");
        for (const std::string& path : changed)
            commit->visit(path);
        commit->finish();
        return commit->ownChanges();
    } catch (...) {
        if (commit)
            commit->abandon();
        m_state.reset();
        throw;
    }
}

}  // namespace pelko::platform
