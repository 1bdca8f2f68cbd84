// Packing a folder into a tree, placing it in the disk where no current tree lies, and the
// two-slot switch that makes a commit all or nothing.
#include "platform/virt/GuestDiskStore.h"

#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/VirtError.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pelko::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr char kMagic[] = "PKVMTREE";
constexpr std::size_t kSlotChecked = 68;
constexpr std::size_t kSlotSize = kSlotChecked + 32;

using Digest = std::array<unsigned char, 32>;

struct Slot {
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Digest treeDigest{};
};

VirtError diskError(const fs::path& disk, const std::string& what) {
    return VirtError(VirtError::Code::invalidDiskImage,
                     "The guest's files in the disk image '" + disk.string() + "' " + what);
}

Digest sha256(const void* data, std::size_t size) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

std::uint64_t number(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | std::uint8_t(in[at + std::size_t(i)]);
    return value;
}

std::string encodeSlot(const Slot& slot) {
    std::string out(kMagic, 8);
    putNumber(out, GuestDiskStore::formatVersion, 4);
    putNumber(out, slot.generation, 8);
    putNumber(out, slot.offset, 8);
    putNumber(out, slot.length, 8);
    out.append(reinterpret_cast<const char*>(slot.treeDigest.data()), slot.treeDigest.size());
    const Digest own = sha256(out.data(), out.size());
    out.append(reinterpret_cast<const char*>(own.data()), own.size());
    return out;
}

std::optional<Slot> decodeSlot(std::string_view bytes) {
    if (bytes.size() < kSlotSize || bytes.substr(0, 8) != std::string_view(kMagic, 8) ||
        number(bytes, 8, 4) != GuestDiskStore::formatVersion)
        return std::nullopt;
    const Digest own = sha256(bytes.data(), kSlotChecked);
    if (std::memcmp(own.data(), bytes.data() + kSlotChecked, own.size()) != 0)
        return std::nullopt;
    Slot slot;
    slot.generation = number(bytes, 12, 8);
    slot.offset = number(bytes, 20, 8);
    slot.length = number(bytes, 28, 8);
    std::memcpy(slot.treeDigest.data(), bytes.data() + 36, slot.treeDigest.size());
    return slot;
}

class DiskFile {
public:
    DiskFile(const fs::path& path, int flags) : m_path(path), m_fd(::open(path.c_str(), flags | O_CLOEXEC)) {
        struct stat status {};
        if (!m_fd || ::fstat(m_fd.get(), &status) != 0)
            throw diskError(path, "cannot be reached: " + std::string(std::strerror(errno)) + ".");
        m_end = std::uint64_t(status.st_size) / kBlock * kBlock;
    }

    std::uint64_t end() const { return m_end; }
    std::uint64_t slotOffset(int index) const { return m_end - kBlock * std::uint64_t(2 - index); }
    // Trees lie between the disk's middle and the slots.
    std::uint64_t floor() const { return (m_end / 2 + kBlock - 1) / kBlock * kBlock; }
    bool hasRoom() const { return m_end >= 4 * kBlock && floor() < slotOffset(0); }

    std::string read(std::uint64_t offset, std::uint64_t length) const {
        std::string bytes(length, '\0');
        for (std::uint64_t done = 0; done < length;) {
            const ssize_t got = ::pread(m_fd.get(), bytes.data() + done, length - done, off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                throw diskError(m_path, "cannot be read: " +
                                            std::string(got < 0 ? std::strerror(errno) : "it ends early") + ".");
            done += std::uint64_t(got);
        }
        return bytes;
    }

    void write(std::uint64_t offset, std::string_view bytes) const {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put = ::pwrite(m_fd.get(), bytes.data() + done, bytes.size() - done, off_t(offset + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                throw diskError(m_path, "cannot be written: " + std::string(std::strerror(errno)) + ".");
            done += std::size_t(put);
        }
    }

    void flush() const {
        if (::fdatasync(m_fd.get()) != 0)
            throw diskError(m_path, "cannot be written: " + std::string(std::strerror(errno)) + ".");
    }

    // The current slot and its index, when either is valid.
    std::optional<std::pair<Slot, int>> current() const {
        if (!hasRoom())
            return std::nullopt;
        std::optional<std::pair<Slot, int>> best;
        for (int index = 0; index < 2; ++index) {
            const auto slot = decodeSlot(read(slotOffset(index), kSlotSize));
            if (slot && (!best || slot->generation > best->first.generation))
                best = std::pair(*slot, index);
        }
        return best;
    }

private:
    fs::path m_path;
    UniqueFd m_fd;
    std::uint64_t m_end = 0;
};

std::uint64_t roundUp(std::uint64_t value) {
    return (value + kBlock - 1) / kBlock * kBlock;
}

// A path of the tree: relative, "/"-separated, with no empty, "." or ".." part.
bool isSafePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// Every folder above the entry is a real folder the tree made, never a link: nothing is written
// through a symbolic link the tree itself planted.
bool parentsAreFolders(const fs::path& root, const fs::path& relative) {
    fs::path at = root;
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        at /= *part;
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return false;
    }
    return true;
}

void appendEntry(std::string& tree, char type, const fs::path& path, const fs::path& root, std::string_view contents,
                 std::uint32_t mode, std::uint64_t modified) {
    const std::string relative = path.lexically_relative(root).generic_string();
    tree.push_back(type);
    putNumber(tree, mode & 07777, 4);
    putNumber(tree, modified, 8);
    putNumber(tree, relative.size(), 4);
    tree += relative;
    putNumber(tree, contents.size(), 8);
    tree += contents;
}

// What can be read of it: a file that goes away meanwhile is kept empty, as a crash would find it.
std::string fileContents(const fs::path& path) {
    std::string bytes;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file)
        DescriptorIO::readToEnd(file.get(), bytes, 1 << 20);
    return bytes;
}

// Walks the folder with lstat: links are kept as links, never followed; anything that is not a
// folder, file or link (a socket, say) is no part of a disk.
template <typename Visit>
void walk(const fs::path& root, Visit visit) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))
            visit(it->path(), status);
    }
}

std::string pack(const fs::path& root) {
    std::string tree;
    walk(root, [&](const fs::path& path, const struct stat& status) {
        if (S_ISDIR(status.st_mode))
            appendEntry(tree, 'd', path, root, {}, status.st_mode, 0);
        else if (S_ISREG(status.st_mode))
            appendEntry(tree, 'f', path, root, fileContents(path), status.st_mode, std::uint64_t(status.st_mtime));
        else
            appendEntry(tree, 'l', path, root, fs::read_symlink(path).string(), status.st_mode, 0);
    });
    return tree;
}

void unpack(std::string_view tree, const fs::path& root, const fs::path& disk) {
    const auto damaged = [&] { return diskError(disk, "are damaged."); };
    for (std::size_t at = 0; at < tree.size();) {
        if (tree.size() - at < 17)
            throw damaged();
        const char type = tree[at];
        const auto mode = mode_t(number(tree, at + 1, 4) & 07777);
        const auto modified = std::int64_t(number(tree, at + 5, 8));
        const std::uint64_t pathLength = number(tree, at + 13, 4);
        at += 17;
        if (tree.size() - at < pathLength + 8)
            throw damaged();
        const std::string_view relative = tree.substr(at, pathLength);
        at += pathLength;
        const std::uint64_t length = number(tree, at, 8);
        at += 8;
        if (tree.size() - at < length || !isSafePath(relative))
            throw damaged();
        const std::string_view contents = tree.substr(at, length);
        at += length;
        const fs::path path = root / fs::path(std::string(relative));
        if (!parentsAreFolders(root, fs::path(std::string(relative))))
            throw damaged();
        std::error_code error;
        if (type == 'd') {
            fs::create_directory(path, error);
            ::chmod(path.c_str(), mode | S_IRWXU);
        } else if (type == 'f') {
            const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            const int failure = file ? DescriptorIO::writeAll(file.get(), contents, 1 << 20) : errno;
            if (failure != 0)
                throw diskError(disk, "cannot be unpacked into '" + root.string() + "': " + std::strerror(failure) + ".");
            ::fchmod(file.get(), mode);
            const timespec times[2] = {{modified, 0}, {modified, 0}};
            ::futimens(file.get(), times);
        } else if (type == 'l') {
            fs::create_symlink(std::string(contents), path, error);
        } else {
            throw damaged();
        }
        if (error)
            throw diskError(disk, "cannot be unpacked into '" + root.string() + "': " + error.message() + ".");
    }
}

}  // namespace

void GuestDiskStore::restore(const fs::path& root) const {
    const DiskFile disk(m_disk, O_RDONLY);
    const auto current = disk.current();
    if (!current)
        return;
    const Slot& slot = current->first;
    if (slot.offset < disk.floor() || slot.offset + slot.length > disk.slotOffset(0) || slot.offset % kBlock != 0)
        throw diskError(m_disk, "are damaged.");
    const std::string tree = disk.read(slot.offset, slot.length);
    if (sha256(tree.data(), tree.size()) != slot.treeDigest)
        throw diskError(m_disk, "are damaged.");
    unpack(tree, root, m_disk);
}

void GuestDiskStore::commit(const fs::path& root) const {
    const DiskFile disk(m_disk, O_RDWR);
    if (!disk.hasRoom())
        throw diskError(m_disk, "have no room: the disk is too small.");
    const std::string tree = pack(root);
    const std::uint64_t length = roundUp(tree.size());
    const auto current = disk.current();
    const std::uint64_t top = disk.slotOffset(0) - length;
    std::optional<std::uint64_t> offset;
    if (length > disk.slotOffset(0) - disk.floor()) {
        // Too big for the whole area.
    } else if (!current) {
        offset = top;
    } else {
        // Where the current tree does not lie: above it, below it, or at the bottom of the area.
        const std::uint64_t currentStart = current->first.offset;
        const std::uint64_t currentEnd = currentStart + roundUp(current->first.length);
        if (top >= currentEnd)
            offset = top;
        else if (currentStart >= disk.floor() + length)
            offset = currentStart - length;
    }
    if (!offset)
        throw diskError(m_disk, "have no room left: the disk is full.");
    disk.write(*offset, tree);
    disk.flush();
    Slot next;
    next.generation = current ? current->first.generation + 1 : 1;
    next.offset = *offset;
    next.length = tree.size();
    next.treeDigest = sha256(tree.data(), tree.size());
    disk.write(disk.slotOffset(current ? 1 - current->second : 0), encodeSlot(next));
    disk.flush();
}

GuestDiskStore::Signature GuestDiskStore::signature(const fs::path& root) {
    std::string signature;
    walk(root, [&](const fs::path& path, const struct stat& status) {
        signature += path.lexically_relative(root).generic_string();
        signature.push_back('\0');
        putNumber(signature, status.st_mode, 4);
        putNumber(signature, std::uint64_t(status.st_size), 8);
        putNumber(signature, std::uint64_t(status.st_mtim.tv_sec), 8);
        putNumber(signature, std::uint64_t(status.st_mtim.tv_nsec), 4);
    });
    return signature;
}

}  // namespace pelko::platform
