// Version 1's tree: one entry after another, each folder before what it holds:
//   1 type ('d', 'f', 'l'), 4 permission bits, 8 modification time (seconds, files only),
//   4 N, N path, 8 L, L contents (a file's bytes, a link's target).
#include "platform/guestdisk/GuestDiskStoreLegacy.h"

#include "platform/files/DataCopy.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskHashing.h"
#include "platform/guestdisk/GuestDiskStoreIndex.h"
#include "platform/guestdisk/GuestDiskUnpackRoom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pelko::platform {

using namespace guest_disk;

namespace {

std::uint64_t number(const char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | std::uint8_t(bytes[i]);
    return value;
}

void checkDigest(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot, std::vector<char>& buffer) {
    const Hasher hasher = newHasher();
    for (std::uint64_t done = 0; done < slot.length;) {
        const std::size_t part = std::size_t(std::min<std::uint64_t>(buffer.size(), slot.length - done));
        disk.read(slot.offset + done, buffer.data(), part);
        EVP_DigestUpdate(hasher.get(), buffer.data(), part);
        done += part;
    }
    if (digestOf(hasher) != slot.digest)
        throw guestDiskError(disk.path(), "are damaged.");
}

}  // namespace

void unpackVersion1Tree(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot, const OpenFolder& root) {
    const auto damaged = [&] { return guestDiskError(disk.path(), "are damaged."); };
    const auto failed = [&](int error) {
        return guestDiskError(disk.path(), "cannot be unpacked into '" + root.path().string() +
                                               "': " + std::strerror(error) + ".");
    };
    // The folder starts empty, so a name that is taken was in the tree before: each entry is made
    // anew, and one that finds its name taken or its folder missing or no folder is damage.
    const auto refused = [&](int error) {
        return error == EEXIST || error == ENOENT || error == ENOTDIR || error == ELOOP ? damaged()
                                                                                        : failed(error);
    };
    if (slot.offset < disk.floor() || slot.offset % GuestDiskStoreFile::block != 0 ||
        slot.length > disk.ceiling() || slot.offset + slot.length > disk.ceiling())
        throw damaged();
    std::vector<char> buffer(kChunk);
    checkDigest(disk, slot, buffer);

    const std::uint64_t end = slot.offset + slot.length;
    // An entry's header: its type, mode, time, where its path lies and how long its contents are.
    struct Header {
        char type;
        mode_t mode;
        std::int64_t modified;
        std::uint64_t pathAt;
        std::uint64_t pathLength;
        std::uint64_t length;
    };
    // Reads the header at `at` and moves `at` past it, to the entry's contents.
    const auto readHeader = [&](std::uint64_t& at) {
        char header[17];
        if (end - at < sizeof(header))
            throw damaged();
        disk.read(at, header, sizeof(header));
        Header read{header[0],
                    mode_t(number(header + 1, 4) & 07777),
                    std::int64_t(number(header + 5, 8)),
                    at + sizeof(header),
                    number(header + 13, 4),
                    0};
        at += sizeof(header);
        if (read.pathLength > guestPathLimit || end - at < read.pathLength + 8)
            throw damaged();
        at += read.pathLength;
        char lengthBytes[8];
        disk.read(at, lengthBytes, sizeof(lengthBytes));
        read.length = number(lengthBytes, 8);
        at += 8;
        if (end - at < read.length)
            throw damaged();
        return read;
    };

    // What the tree states is measured against the room of the folder's file system before
    // anything is made: a tree of many small entries would fill the host's disk on the way.
    if (const auto room = GuestDiskHostRoom::of(root.descriptor())) {
        GuestDiskUnpackNeed need(room->blockSize);
        for (std::uint64_t at = slot.offset; at < end;) {
            const Header header = readHeader(at);
            if (header.type == 'f')
                need.addFile(header.length);
            else
                need.addFolderOrLink();
            at += header.length;
        }
        if (auto refusal = guestDiskUnpackRefusal(need, *room, disk.path(), root.path()))
            throw std::move(*refusal);
    }

    OpenFolderChain folders(root);
    for (std::uint64_t at = slot.offset; at < end;) {
        const Header header = readHeader(at);
        const char type = header.type;
        const mode_t mode = header.mode;
        const std::int64_t modified = header.modified;
        const std::uint64_t length = header.length;
        const std::string relative = disk.read(header.pathAt, header.pathLength);
        if (!isSafeGuestPath(relative))
            throw damaged();
        const auto [folderPath, nameInFolder] = OpenFolderChain::split(relative);
        const std::string name(nameInFolder);
        const OpenFolder* parent = folders.folder(folderPath);
        if (!parent)
            throw refused(errno);
        if (type == 'd') {
            if (::mkdirat(parent->descriptor(), name.c_str(), 0700) != 0)
                throw refused(errno);
            const auto folder = parent->openFolder(name);
            if (!folder || ::fchmod(folder->descriptor(), mode | S_IRWXU) != 0)
                throw failed(errno);
        } else if (type == 'f') {
            const UniqueFd file(::openat(parent->descriptor(), name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file)
                throw refused(errno);
            try {
                // The disk ends before the file's bytes do: what it states is not there.
                if (copyDataRange(disk.fd(), at, file.get(), 0, length, buffer) < length)
                    throw disk.unreadable(0);
            } catch (const DataCopyError& error) {
                if (error.side() == DataCopyError::Side::read)
                    throw disk.unreadable(error.error());
                throw failed(error.error());
            }
            ::fchmod(file.get(), mode);
            const timespec times[2] = {{modified, 0}, {modified, 0}};
            ::futimens(file.get(), times);
        } else if (type == 'l') {
            if (length > guestPathLimit)
                throw damaged();
            if (::symlinkat(disk.read(at, length).c_str(), parent->descriptor(), name.c_str()) != 0)
                throw refused(errno);
        } else {
            throw damaged();
        }
        at += length;
    }
}

}  // namespace pelko::platform
