#pragma once
// The guest's file system as the simulated machine keeps it in its boot disk ("disk.img"), beside
// the installed system (see RestoreImageFile for the payload at the start of the disk). Integers
// are unsigned and big-endian; S is the disk's size, E = S rounded down to 4096.
//
//   region                 contents
//   [0, P)                 the installer's payload (P bytes), never written here
//   [S/2 rounded up, E-8192)  trees: each commit writes a whole tree where no current one lies
//   [E-8192, E-8192+4096)  slot 0 \ the two slots: the valid one (checksum) with the higher
//   [E-4096, E)            slot 1 / generation names the current tree
//
//   slot  offset  size  field
//         0       8     magic "PKVMTREE"
//         8       4     format version, 1
//         12      8     generation, counting commits from 1
//         20      8     the tree's offset in the disk, a multiple of 4096
//         28      8     the tree's length in bytes
//         36      32    SHA-256 of the tree's bytes
//         68      32    SHA-256 of bytes 0 to 67 of the slot
//
//   tree: one entry after another, each folder before what it holds, paths relative and
//   "/"-separated, without "." or ".." parts:
//         1 type ('d' folder, 'f' file, 'l' symbolic link), 4 permission bits, 8 modification
//         time (seconds since 1970, files only, else 0), 4 N, N path, 8 L, L contents (a file's
//         bytes, a link's target)
//
// A commit writes the tree, flushes it, then writes the slot that is not current (one small
// write) and flushes again: a commit cut short leaves the previous tree current and whole. The
// payload must fit in the disk's first half, as it does for any disk the tools make.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelko::platform {

class GuestDiskStore {
public:
    static constexpr std::uint32_t formatVersion = 1;

    // What a tree is made of, cheaply compared: paths, types, sizes and modification times.
    using Signature = std::string;

    explicit GuestDiskStore(std::filesystem::path disk) : m_disk(std::move(disk)) {}

    // Fills the empty folder with the current tree; leaves it empty when the disk holds none.
    // Throws VirtError (invalidDiskImage) when the tree is damaged or leads outside the folder.
    void restore(const std::filesystem::path& root) const;

    // Writes the folder's tree as the current one. Throws VirtError: the disk cannot be read or
    // written, or has no room left for the tree (the previous tree stays current).
    void commit(const std::filesystem::path& root) const;

    static Signature signature(const std::filesystem::path& root);

private:
    std::filesystem::path m_disk;
};

}  // namespace pelko::platform
