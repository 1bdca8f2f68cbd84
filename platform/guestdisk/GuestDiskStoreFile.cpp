// The slots' encoding and the disk file's reads and writes.
#include "platform/guestdisk/GuestDiskStoreFile.h"

#include "platform/files/FileDataRegion.h"
#include "platform/guestdisk/GuestDiskNumbers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

// The eight bytes a slot starts with. The array also holds a closing NUL, so both uses pass the
// length 8 to leave it out.
constexpr char kMagic[] = "PKVMTREE";
// The bytes a slot's own digest covers: magic 8, version 4, generation, offset and length 8 each,
// then the 32-byte digest of what it names, 68 in all. With the slot's own 32 bytes after them
// that makes slotSize, 100.
constexpr std::size_t kSlotChecked = 68;

// The order and widths here are the disk format: decodeSlot reads the same fields back at fixed
// places (8, 12, 20, 28 and 36), so the two change together.
std::string encodeSlot(const GuestDiskSlot& slot) {
    std::string out(kMagic, 8);
    putNumber(out, slot.version, 4);
    putNumber(out, slot.generation, 8);
    putNumber(out, slot.offset, 8);
    putNumber(out, slot.length, 8);
    out.append(reinterpret_cast<const char*>(slot.digest.data()), slot.digest.size());
    const GuestDiskDigest own = guestDiskSHA256(out.data(), out.size());
    out.append(reinterpret_cast<const char*>(own.data()), own.size());
    return out;
}

// Gives nothing for a slot that was never written, was cut short or has a later version.
// Generation, offset and length are passed on as stated: a matching digest shows the slot is
// whole, not that its numbers make sense.
std::optional<GuestDiskSlot> decodeSlot(std::string_view bytes) {
    if (bytes.size() < GuestDiskStoreFile::slotSize || bytes.substr(0, 8) != std::string_view(kMagic, 8))
        return std::nullopt;
    const auto version = std::uint32_t(number(bytes, 8, 4));
    if (version < 1 || version > GuestDiskStoreFile::formatVersion)
        return std::nullopt;
    const GuestDiskDigest own = guestDiskSHA256(bytes.data(), kSlotChecked);
    if (std::memcmp(own.data(), bytes.data() + kSlotChecked, own.size()) != 0)
        return std::nullopt;
    GuestDiskSlot slot;
    slot.version = version;
    slot.generation = number(bytes, 12, 8);
    slot.offset = number(bytes, 20, 8);
    slot.length = number(bytes, 28, 8);
    std::memcpy(slot.digest.data(), bytes.data() + 36, slot.digest.size());
    return slot;
}

}  // namespace

// `what` goes on with the sentence after the disk's name and brings its own full stop. Failed
// reads and writes carry the code invalidDiskImage too.
VirtError guestDiskError(const fs::path& disk, const std::string& what) {
    return VirtError(VirtError::Code::invalidDiskImage,
                     "The guest's files in the disk image '" + disk.string() + "' " + what);
}

GuestDiskStoreFile::GuestDiskStoreFile(const fs::path& path, int flags, GuestDiskFault fault)
    // The image itself: a link swapped into its place is not followed to a file elsewhere.
    : m_path(path), m_fault(std::move(fault)), m_fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)) {
    struct stat status {};
    if (!m_fd || ::fstat(m_fd.get(), &status) != 0)
        throw guestDiskError(path, "cannot be reached: " + std::string(std::strerror(errno)) + ".");
    // A last partial block is left out, so the slots lie on block borders: a file of 10000 bytes
    // ends at 8192 here.
    m_end = std::uint64_t(status.st_size) / block * block;
}

void GuestDiskStoreFile::read(std::uint64_t offset, char* into, std::size_t length) const {
    for (std::size_t done = 0; done < length;) {
        const ssize_t got = ::pread(m_fd.get(), into + done, length - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is the file's end, where errno says nothing, so 0 is passed on and
        // told as ending early.
        if (got <= 0)
            throw unreadable(got < 0 ? errno : 0);
        done += std::size_t(got);
    }
}

bool GuestDiskStoreFile::holdsData(std::uint64_t offset, std::uint64_t length) const {
    // Compared by subtraction, since offset + length could wrap around for numbers near 2^64; the
    // first test keeps m_end - length from wrapping.
    if (length > m_end || offset > m_end - length)
        return false;
    // A file system that cannot tell holes takes the whole file for data.
    const auto region = nextFileDataRegion(m_fd.get(), offset, offset + length);
    return length == 0 || (region && region->start == offset && region->end == offset + length);
}

VirtError GuestDiskStoreFile::unreadable(int error) const {
    return guestDiskError(
        m_path, "cannot be read: " + std::string(error ? std::strerror(error) : "it ends early") + ".");
}

VirtError GuestDiskStoreFile::unwritable(int error) const {
    return guestDiskError(m_path, "cannot be written: " + std::string(std::strerror(error)) + ".");
}

std::string GuestDiskStoreFile::read(std::uint64_t offset, std::uint64_t length) const {
    // The whole length is allocated before a byte is read, so a length stated by the disk needs
    // bounding before it comes here.
    std::string bytes(length, '\0');
    read(offset, bytes.data(), bytes.size());
    return bytes;
}

void GuestDiskStoreFile::write(std::uint64_t offset, std::string_view bytes) const {
    // The seam is asked once for a whole write and before its first byte, so a failure it gives
    // leaves the disk unchanged.
    if (const int error = fault(GuestDiskCall::write))
        throw unwritable(error);
    writeBytes(offset, bytes);
}

void GuestDiskStoreFile::writeBytes(std::uint64_t offset, std::string_view bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t put =
            ::pwrite(m_fd.get(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            throw unwritable(errno);
        // A write that takes nothing would be tried for ever: the disk's file system has no room.
        if (put == 0)
            throw unwritable(ENOSPC);
        done += std::size_t(put);
    }
}

void GuestDiskStoreFile::flush() const {
    const int error = fault(GuestDiskCall::flush);
    if (error != 0 || ::fdatasync(m_fd.get()) != 0)
        throw unwritable(error != 0 ? error : errno);
}

void GuestDiskStoreFile::discard(std::uint64_t offset, std::uint64_t length) const {
    // Only room is at stake: a file system that cannot punch holes keeps the blocks allocated.
    if (length > 0)
        ::fallocate(m_fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(length));
}

std::optional<std::pair<GuestDiskSlot, int>> GuestDiskStoreFile::current() const {
    // On a smaller disk slotOffset could wrap below zero.
    if (!hasRoom())
        return std::nullopt;
    std::optional<std::pair<GuestDiskSlot, int>> best;
    for (int index = 0; index < 2; ++index) {
        const auto slot = decodeSlot(read(slotOffset(index), slotSize));
        if (slot && slot->generation == 0)
            throw guestDiskError(m_path, "are damaged.");
        // Past the bound no commit goes beyond: told as that bound, not as damage.
        if (slot && slot->generation > lastGeneration)
            throw guestDiskError(m_path, "are at generation " + std::to_string(slot->generation) +
                                             ", past the last a disk takes (" + std::to_string(lastGeneration) +
                                             ").");
        // Slots at generations 7 and 8 give the second, with index 1. An invalid slot is passed
        // over, so a slot write that was cut short leaves the other slot's state current.
        if (slot && (!best || slot->generation > best->first.generation))
            best = std::pair(*slot, index);
    }
    return best;
}

// What the slot names must be written and flushed before this call; otherwise a crash could leave
// a valid slot naming bytes that never reached the disk.
void GuestDiskStoreFile::switchTo(const GuestDiskSlot& slot, std::optional<int> currentIndex) const {
    if (const int error = fault(GuestDiskCall::slot))
        throw unwritable(error);
    // The current slot stays untouched: index 1 current writes slot 0, and a disk without a
    // current slot starts at 0. Going through writeBytes asks the seam about a slot, not about a
    // write.
    writeBytes(slotOffset(currentIndex ? 1 - *currentIndex : 0), encodeSlot(slot));
    flush();
}

}  // namespace pelko::platform
