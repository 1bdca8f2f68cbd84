// The two formats' entries as GuestDiskStore.h and GuestDiskStoreLegacy.cpp describe them.
#include "platform/guestdisk/GuestDiskStateTestSupport.h"

#include "platform/guestdisk/GuestDiskNumbers.h"
#include "platform/guestdisk/GuestDiskStoreFile.h"

#include <fcntl.h>

namespace pelko::platform::testing {

// Builds a guest disk's state from a list of entries and writes it straight to the disk, checking
// no path, order or duplicate. The calls that add entries only collect them and return the object
// for chaining; writeTo then encodes them in order, writes the bytes, flushes, and switches the
// disk to a slot naming them. writeGuestDiskSlot takes the same last steps for bytes the caller
// encoded.
GuestDiskState& GuestDiskState::folder(const std::string& path, std::uint32_t mode) {
    m_entries.push_back({'d', path, mode, {}});
    return *this;
}

GuestDiskState& GuestDiskState::file(const std::string& path, const std::string& contents,
                                     std::uint32_t mode) {
    m_entries.push_back({'f', path, mode, contents});
    return *this;
}

GuestDiskState& GuestDiskState::link(const std::string& path, const std::string& target) {
    m_entries.push_back({'l', path, 0777, target});
    return *this;
}

GuestDiskState& GuestDiskState::generation(std::uint64_t generation) {
    m_generation = generation;
    return *this;
}

void GuestDiskState::writeTo(const std::filesystem::path& disk) const {
    const GuestDiskStoreFile file(disk, O_RDWR);
    std::uint64_t at = file.floor();
    std::string bytes;
    for (const Entry& entry : m_entries) {
        // Version 1 keeps contents inline, so `at` stays at the floor; any other version number
        // takes the layout below.
        if (m_version == 1) {
            bytes.push_back(entry.type);
            putNumber(bytes, entry.mode, 4);
            putNumber(bytes, 0, 8);
            putNumber(bytes, entry.path.size(), 4);
            bytes += entry.path;
            // Written for every type: a folder states length 0, a link the length of its target.
            putNumber(bytes, entry.contents.size(), 8);
            bytes += entry.contents;
            continue;
        }
        bytes.push_back(entry.type);
        putNumber(bytes, entry.path.size(), 4);
        bytes += entry.path;
        putNumber(bytes, entry.mode, 4);
        if (entry.type == 'l') {
            putNumber(bytes, entry.contents.size(), 4);
            bytes += entry.contents;
        } else if (entry.type == 'f') {
            // The file's bytes go below the index, each in blocks of its own.
            bytes.append(8 + 4, '\0');  // modified at 0
            putNumber(bytes, entry.contents.size(), 8);
            const GuestDiskDigest digest = guestDiskSHA256(entry.contents.data(), entry.contents.size());
            bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
            bytes.append(8 + 8 + 4, '\0');  // no stamp
            // The count of extents that follow: an empty file states 0, takes no blocks and leaves
            // `at` where it is.
            putNumber(bytes, entry.contents.empty() ? 0 : 1, 4);
            if (!entry.contents.empty()) {
                putNumber(bytes, at, 8);
                putNumber(bytes, entry.contents.size(), 8);
                file.write(at, entry.contents);
                // The extent states the exact length, 5 for five bytes, while `at` moves on by the
                // rounded one, so the next file or the index starts on a block of its own.
                at += GuestDiskStoreFile::roundUp(entry.contents.size());
            }
        }
    }
    file.write(at, bytes);
    // Flushed before the switch, so that the slot never names bytes that are not yet on the disk.
    file.flush();
    const auto current = file.current();
    GuestDiskSlot slot;
    slot.version = m_version;
    // A generation set by the caller wins, even one below the current; otherwise a current 4 gives
    // 5, and a disk without a state gives 1.
    slot.generation = m_generation ? *m_generation : current ? current->first.generation + 1 : 1;
    slot.offset = at;
    slot.length = bytes.size();
    // In the index format this covers the entries only; each file's bytes are covered by the
    // digest in its entry.
    slot.digest = guestDiskSHA256(bytes.data(), bytes.size());
    file.switchTo(slot, current ? std::optional<int>(current->second) : std::nullopt);
}

void writeGuestDiskSlot(const std::filesystem::path& disk, std::uint32_t version, std::uint64_t generation,
                        std::string_view bytes) {
    const GuestDiskStoreFile file(disk, O_RDWR);
    file.write(file.floor(), bytes);
    file.flush();
    GuestDiskSlot slot;
    slot.version = version;
    slot.generation = generation;
    slot.offset = file.floor();
    slot.length = bytes.size();
    slot.digest = guestDiskSHA256(bytes.data(), bytes.size());
    // No current slot is passed, whatever the disk holds, unlike in writeTo.
    file.switchTo(slot, std::nullopt);
}

}  // namespace pelko::platform::testing
