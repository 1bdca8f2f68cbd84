// A commit's file writer: a file of the working copy read, a shut one opened to this user for the
// while, its data copied into free blocks of the disk with its digest, and its entry stamped.
#include "platform/guestdisk/GuestDiskStoreCommit.h"

#include "platform/files/DataCopy.h"
#include "platform/files/FileDataRegion.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WidenedMode.h"
#include "platform/guestdisk/GuestDiskHashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <functional>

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
class GuestDiskStoreCommit::WidenedFile {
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
void GuestDiskStoreCommit::updateFile(int folder, const std::string& name, const std::string& path) {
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

int GuestDiskStoreCommit::openToRead(int folder, const std::string& name, const std::string& path,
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

std::optional<std::vector<std::vector<GuestDiskExtent>>> GuestDiskStoreCommit::allocateFor(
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

GuestDiskStoreCommit::CopiedFile GuestDiskStoreCommit::copyRegions(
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

GuestDiskEntry GuestDiskStoreCommit::stampedEntry(const std::string& path, int file, struct stat before,
                                                  std::optional<WidenedFile>& widened, const timespec& now,
                                                  CopiedFile copied) {
    struct stat after {};
    ::fstat(file, &after);
    const bool same = stampOf(after) == stampOf(before) && after.st_size == before.st_size &&
                      std::uint64_t(before.st_size) == copied.size;
    const auto past = [&](const timespec& time) {
        return m_writers == GuestDiskWriters::commitAlone || time.tv_sec < now.tv_sec ||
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
