// Loading the disk's current state, and the comparisons of a working copy's entries with their
// records that unpacking and commits share.
#include "platform/virt/GuestDiskStoreState.h"

namespace pelko::platform {

Q_LOGGING_CATEGORY(guestDiskLog, "pelkovm.virt.disk")

std::unique_ptr<GuestDiskStore::State> GuestDiskStore::State::load(const GuestDiskStoreFile& disk) {
    // The braces fill State in the order of its fields: current slot, index, space, index extent,
    // legacy. Reordering the struct means reordering them here.
    auto state =
        std::make_unique<State>(State{disk.current(),
                                      {},
                                      GuestDiskStoreSpace(disk.floor(), disk.hasRoom() ? disk.ceiling() : 0),
                                      {},
                                      false});
    // A disk without a current slot is not damaged: it holds no files yet, so the state goes back
    // with an empty index.
    if (!state->current)
        return state;
    const GuestDiskSlot& slot = state->current->first;
    const auto damaged = [&] { return guestDiskError(disk.path(), "are damaged."); };
    state->indexExtent = {slot.offset, slot.length};
    // The slot's offset and length are checked before anything is read by them. The index's extent
    // is taken ahead of the files', so it is already accounted for when theirs are tried.
    if (slot.offset % GuestDiskStoreFile::block != 0 || slot.length > disk.ceiling() - disk.floor() ||
        !state->space.take(state->indexExtent))
        throw damaged();
    // In a version-1 slot the extent covers a whole tree instead of an index, so the index limit
    // and the decoding below do not apply; unpackVersion1Tree checks that tree's digest.
    if (slot.version == 1) {
        state->legacy = true;
        return state;
    }
    // Checked before the read, so a wrong length cannot ask for a huge buffer.
    if (slot.length > guestDiskIndexLimit)
        throw damaged();
    const std::string bytes = disk.read(slot.offset, slot.length);
    // The digest comes before decoding, so the decoder gets only the bytes that the slot was
    // written for.
    if (guestDiskSHA256(bytes.data(), bytes.size()) != slot.digest)
        throw damaged();
    auto index = decodeGuestDiskIndex(bytes, disk.floor(), disk.ceiling());
    if (!index)
        throw damaged();
    state->index = std::move(*index);
    // An extent that the space refuses makes the whole disk damaged, not just the one file.
    for (const auto& [path, entry] : state->index)
        for (const GuestDiskExtent& extent : entry.extents)
            if (!state->space.take(extent))
                throw damaged();
    return state;
}

namespace guest_disk {

using Hasher = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Hasher newHasher() {
    Hasher hasher(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr);
    return hasher;
}

// Finishing ends the computation: the hasher takes no more data unless it is initialised again.
GuestDiskDigest digestOf(const Hasher& hasher) {
    GuestDiskDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(hasher.get(), digest.data(), &length);
    return digest;
}

// Whatever is neither folder nor link counts as a file, a socket or device too, so isKept has to
// rule those out.
GuestDiskEntry::Type typeOf(mode_t mode) {
    return S_ISDIR(mode)   ? GuestDiskEntry::Type::folder
           : S_ISLNK(mode) ? GuestDiskEntry::Type::link
                           : GuestDiskEntry::Type::file;
}

bool isKept(mode_t mode) {
    return S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode);
}

// The change time moves with writes and permission changes and cannot be set back the way the
// modification time can; the inode tells a replaced file from the old one.
GuestDiskStamp stampOf(const struct stat& status) {
    return {std::uint64_t(status.st_ino), std::int64_t(status.st_ctim.tv_sec),
            std::uint32_t(status.st_ctim.tv_nsec)};
}

// The file in the working copy is as its entry's bytes were written.
bool matches(const GuestDiskEntry& entry, const struct stat& status) {
    // An entry without a known stamp never matches. The mask drops the file type and keeps the
    // permission bits: 0100644 becomes 0644.
    return entry.type == GuestDiskEntry::Type::file && S_ISREG(status.st_mode) && entry.stamp.known() &&
           entry.stamp == stampOf(status) && entry.size == std::uint64_t(status.st_size) &&
           entry.modifiedSeconds == status.st_mtim.tv_sec &&
           entry.modifiedNanoseconds == std::uint32_t(status.st_mtim.tv_nsec) &&
           entry.mode == (status.st_mode & 07777);
}

// The top folder's path is empty, so its children get no leading slash: "" and "Users" give
// "Users", then "Users" and "u" give "Users/u".
std::string childPath(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

}  // namespace guest_disk

}  // namespace pelko::platform
