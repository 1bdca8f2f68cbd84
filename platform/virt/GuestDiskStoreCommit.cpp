// A commit: what changed in the working copy is written to free blocks of the disk, then the index,
// before the slot switch makes it current.
#include "platform/virt/GuestDiskStoreCommit.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedMode.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

using namespace guest_disk;

namespace {

// A file opened to this user for a moment, its own mode put back when done (also when the read
// fails), through the file as opened, unless someone changed the mode meanwhile.
class WidenedFile {
public:
    WidenedFile(const OpenFolder& folder, std::string name, const WidenedMode& mode)
        : m_folder(folder), m_name(std::move(name)), m_mode(mode) {}
    ~WidenedFile() { putBack(); }
    WidenedFile(const WidenedFile&) = delete;
    WidenedFile& operator=(const WidenedFile&) = delete;

    // The file as opened (-1: not opened, its mode is put back through its entry).
    void hold(int fd) { m_fd = fd; }

    bool putBack() {
        if (!m_done)
            m_putBack = m_fd >= 0 ? m_mode.putBack(m_fd) : m_mode.putBackAt(m_folder.descriptor(), m_name);
        m_done = true;
        return m_putBack;
    }

private:
    const OpenFolder& m_folder;
    std::string m_name;
    WidenedMode m_mode;
    int m_fd = -1;
    bool m_done = false;
    bool m_putBack = false;
};

}  // namespace

GuestDiskStore::Commit::Commit(const GuestDiskStoreFile& disk, State& state, const OpenFolder& root,
                               bool alone)
    : m_disk(disk),
      m_state(state),
      m_folders(root, S_IRUSR | S_IXUSR,
                [this](const std::string& path, const struct stat& status) {
                    m_ownChanges[path] = stampOf(status);
                }),
      m_alone(alone),
      m_buffer(kChunk) {}

GuestDiskStore::OwnChanges GuestDiskStore::Commit::ownChanges() {
    m_folders.clear();
    return std::move(m_ownChanges);
}

void GuestDiskStore::Commit::visit(const std::string& path) {
    if (path.empty()) {
        scanFolder(path);
        return;
    }
    if (!isSafeGuestPath(path) || m_visited.count(path))
        return;
    // An entry counts only under folders the index holds; a new folder is taken whole.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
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

void GuestDiskStore::Commit::finish(bool force) {
    if (!m_changed && !force)
        return;
    const std::uint64_t generation = m_state.current ? m_state.current->first.generation + 1 : 1;
    if (generation > GuestDiskStoreFile::lastGeneration)
        throw guestDiskError(m_disk.path(), "cannot be written: the disk has taken all the changes it can.");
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

void GuestDiskStore::Commit::abandon() const {
    for (const GuestDiskExtent& extent : m_written)
        m_disk.discard(extent.offset, GuestDiskStoreFile::roundUp(extent.length));
}

void GuestDiskStore::Commit::scanFolder(const std::string& folder) {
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

void GuestDiskStore::Commit::erase(const std::string& path) {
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

void GuestDiskStore::Commit::updateFile(const OpenFolder& folder, const std::string& name,
                                        const std::string& path) {
    // A write in the same tick as the stat below would leave the change time as it is; such a
    // stamp is not trusted.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const auto openFile = [&] {
        return UniqueFd(
            ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    };
    UniqueFd file = openFile();
    // A file the guest made unreadable (mode 000) is still the guest's: opened to read it,
    // its mode put back right after.
    std::optional<WidenedFile> widened;
    if (!file && errno == EACCES) {
        if (const auto mode = WidenedMode::widen(folder.descriptor(), name, S_IRUSR)) {
            widened.emplace(folder, name, *mode);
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
                throw guestDiskError(m_disk.path(), "cannot be written: '" + path +
                                                        "' cannot be read: " + std::strerror(errno) + ".");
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
            m_state.space.release({extent.offset + used, GuestDiskStoreFile::roundUp(extent.length) - used});
        if (filled > 0)
            extents.push_back({extent.offset, filled});
    }
    struct stat after {};
    ::fstat(file.get(), &after);
    const bool same = stampOf(after) == stampOf(before) && after.st_size == before.st_size &&
                      std::uint64_t(before.st_size) == total;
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

}  // namespace pelko::platform
