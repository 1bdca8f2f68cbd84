// Version 1's tree: one entry after another, each folder before what it holds:
//   1 type ('d', 'f', 'l'), 4 permission bits, 8 modification time (seconds, files only),
//   4 N, N path, 8 L, L contents (a file's bytes, a link's target).
#include "platform/guestdisk/GuestDiskStoreLegacy.h"

#include "platform/files/DataCopy.h"
#include "platform/files/OpenFolderChain.h"
#include "platform/files/SlashPath.h"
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

// An entry's header: its type, mode, time, where its path lies and how long its contents are.
struct Header {
    char type;
    mode_t mode;
    std::int64_t modified;
    std::uint64_t pathAt;
    std::uint64_t pathLength;
    std::uint64_t length;
};

// One unpacking of a version-1 tree into an empty folder.
class Version1Unpack {
public:
    Version1Unpack(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot, const OpenFolder& root)
        : m_disk(disk), m_slot(slot), m_root(root), m_end(slot.offset + slot.length) {}

    // Where the tree lies and its digest, checked before anything else is read.
    void check() {
        if (m_slot.offset < m_disk.floor() || m_slot.offset % GuestDiskStoreFile::block != 0 ||
            m_slot.length > m_disk.ceiling() || m_slot.offset + m_slot.length > m_disk.ceiling())
            throw damaged();
        m_buffer.resize(kChunk);
        checkDigest(m_disk, m_slot, m_buffer);
    }

    // What the tree states is measured against the room of the folder's file system before
    // anything is made: a tree of many small entries would fill the host's disk on the way.
    void requireRoom() const {
        const auto room = GuestDiskHostRoom::of(m_root.descriptor());
        if (!room)
            return;
        GuestDiskUnpackNeed need(room->blockSize);
        for (std::uint64_t at = m_slot.offset; at < m_end;) {
            const Header header = readHeader(at);
            if (header.type == 'f')
                need.addFile(header.length);
            else
                need.addFolderOrLink();
            at += header.length;
        }
        if (auto refusal = guestDiskUnpackRefusal(need, *room, m_disk.path(), m_root.path()))
            throw std::move(*refusal);
    }

    void unpack() {
        OpenFolderChain folders(m_root);
        for (std::uint64_t at = m_slot.offset; at < m_end;) {
            const Header header = readHeader(at);
            const std::string relative = m_disk.read(header.pathAt, header.pathLength);
            if (!isPlainRelativePath(relative))
                throw damaged();
            const auto [folderPath, nameInFolder] = OpenFolderChain::split(relative);
            const std::string name(nameInFolder);
            const OpenFolder* parent = folders.folder(folderPath);
            if (!parent)
                throw refused(errno);
            if (header.type == 'd')
                makeFolder(*parent, name, header.mode);
            else if (header.type == 'f')
                makeFile(*parent, name, header, at);
            else if (header.type == 'l')
                makeLink(*parent, name, header.length, at);
            else
                throw damaged();
            at += header.length;
        }
    }

private:
    VirtError damaged() const { return guestDiskError(m_disk.path(), "are damaged."); }
    VirtError failed(int error) const {
        return guestDiskError(m_disk.path(), "cannot be unpacked into '" + m_root.path().string() +
                                                 "': " + std::strerror(error) + ".");
    }
    // The folder starts empty, so a name that is taken was in the tree before: each entry is made
    // anew, and one that finds its name taken or its folder missing or no folder is damage.
    VirtError refused(int error) const {
        return error == EEXIST || error == ENOENT || error == ENOTDIR || error == ELOOP ? damaged()
                                                                                        : failed(error);
    }

    // Reads the header at `at` and moves `at` past it, to the entry's contents.
    Header readHeader(std::uint64_t& at) const {
        char header[17];
        if (m_end - at < sizeof(header))
            throw damaged();
        m_disk.read(at, header, sizeof(header));
        Header read{header[0],
                    mode_t(number(header + 1, 4) & 07777),
                    std::int64_t(number(header + 5, 8)),
                    at + sizeof(header),
                    number(header + 13, 4),
                    0};
        at += sizeof(header);
        if (read.pathLength > guestPathLimit || m_end - at < read.pathLength + 8)
            throw damaged();
        at += read.pathLength;
        char lengthBytes[8];
        m_disk.read(at, lengthBytes, sizeof(lengthBytes));
        read.length = number(lengthBytes, 8);
        at += 8;
        if (m_end - at < read.length)
            throw damaged();
        return read;
    }

    void makeFolder(const OpenFolder& parent, const std::string& name, mode_t mode) const {
        if (::mkdirat(parent.descriptor(), name.c_str(), 0700) != 0)
            throw refused(errno);
        const auto folder = parent.openFolder(name);
        if (!folder || ::fchmod(folder->descriptor(), mode | S_IRWXU) != 0)
            throw failed(errno);
    }

    // The file's bytes lie at `at` of the disk.
    void makeFile(const OpenFolder& parent, const std::string& name, const Header& header, std::uint64_t at) {
        const std::uint64_t length = header.length;
        const UniqueFd file(::openat(parent.descriptor(), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            throw refused(errno);
        try {
            // The disk ends before the file's bytes do: what it states is not there.
            if (copyDataRange(m_disk.fd(), at, file.get(), 0, length, m_buffer) < length)
                throw m_disk.unreadable(0);
        } catch (const DataCopyError& error) {
            if (error.side() == DataCopyError::Side::read)
                throw m_disk.unreadable(error.error());
            throw failed(error.error());
        }
        ::fchmod(file.get(), header.mode);
        const timespec times[2] = {{header.modified, 0}, {header.modified, 0}};
        ::futimens(file.get(), times);
    }

    // The link's target, `length` bytes, lies at `at` of the disk.
    void makeLink(const OpenFolder& parent, const std::string& name, std::uint64_t length,
                  std::uint64_t at) const {
        if (length > guestPathLimit)
            throw damaged();
        if (::symlinkat(m_disk.read(at, length).c_str(), parent.descriptor(), name.c_str()) != 0)
            throw refused(errno);
    }

    const GuestDiskStoreFile& m_disk;
    const GuestDiskSlot& m_slot;
    const OpenFolder& m_root;
    const std::uint64_t m_end;
    std::vector<char> m_buffer;
};

}  // namespace

void unpackVersion1Tree(const GuestDiskStoreFile& disk, const GuestDiskSlot& slot, const OpenFolder& root) {
    Version1Unpack tree(disk, slot, root);
    tree.check();
    tree.requireRoom();
    tree.unpack();
}

}  // namespace pelko::platform
