// A guest's sparse files: a hole costs the disk nothing, costs nothing to check whatever its
// length, and comes back a hole.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/guestdisk/GuestDiskStateTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <vector>

namespace pelko::platform::testing {
namespace {

namespace fs = std::filesystem;

// A guest's sparse files cost the disk their data, not their size, even a hole larger than the
// disk, and come back with the same bytes and the same holes.
TEST_F(GuestDiskStoreTest, HolesStayHolesInTheDiskAndInTheWorkingCopy) {
    constexpr std::uint64_t KiB = 1 << 10;
    // Sixteen times the disk.
    constexpr std::uint64_t big = 256 << 20;
    struct Row {
        const char* name;
        std::uint64_t size;
        std::vector<std::pair<std::uint64_t, std::string>> written;  // the rest is a hole
    };
    const Row rows[] = {
        {"a hole larger than the disk between a head and a tail",
         4 + big + 4,
         {{0, "head"}, {big + 4, "tail"}}},
        {"nothing but a hole", big, {}},
        {"a hole after the data", big, {{0, std::string(3 * 4096 + 10, 'd')}}},
        {"holes too short to keep between data",
         big,
         {{0, "a"}, {8 * KiB, "b"}, {40 * KiB, "c"}, {512 * KiB, "d"}, {big - 1, "e"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = makeDisk(16 << 20);
        GuestDiskStore store(disk);
        const fs::path root = path("root");
        fs::remove_all(root);
        fs::create_directories(root / "Users/u");
        const fs::path sparse = root / "Users/u/sparse.bin";
        {
            std::ofstream(sparse, std::ios::binary).close();
            fs::resize_file(sparse, row.size);
            std::fstream out(sparse, std::ios::in | std::ios::out | std::ios::binary);
            for (const auto& [offset, bytes] : row.written) {
                out.seekp(std::streamoff(offset));
                out.write(bytes.data(), std::streamsize(bytes.size()));
            }
        }
        writeFile(root / "Users/u/note.txt", "beside it");
        ASSERT_NO_THROW(store.commit(root));
        EXPECT_LT(allocatedBytes(disk), std::uint64_t(1) << 20);

        const fs::path restored = emptyFolder();
        ASSERT_NO_THROW(GuestDiskStore(disk).checkOut(restored));
        const fs::path copy = restored / "Users/u/sparse.bin";
        EXPECT_EQ(fs::file_size(copy), row.size);
        EXPECT_LT(allocatedBytes(copy), std::uint64_t(1) << 20);
        std::ifstream in(copy, std::ios::binary);
        for (const auto& [offset, bytes] : row.written) {
            std::string found(bytes.size(), '\0');
            in.seekg(std::streamoff(offset));
            in.read(found.data(), std::streamsize(found.size()));
            EXPECT_EQ(found, bytes) << offset;
        }
        std::ifstream note(restored / "Users/u/note.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), std::istreambuf_iterator<char>()),
                  "beside it");
        // Giving the file's blocks back leaves the rest of the disk, its payload above all, alone.
        fs::remove(sparse);
        ASSERT_NO_THROW(store.commit(root));
        EXPECT_EQ(payloadOf(disk), m_payload);
        EXPECT_EQ(GuestDiskStore(disk).currentIndex().count("Users/u/sparse.bin"), 0u);
        fs::remove_all(restored);
        fs::remove(disk);
    }
}

// A file's digest as GuestDiskStore.h defines it, worked out here apart from the store: its
// extents in order, bytes as they are, a hole as "PKVMHOLE" and its length in 8 big-endian bytes.
GuestDiskDigest digestAsDefined(const std::string& head, std::uint64_t hole, const std::string& tail) {
    std::string fed = head + "PKVMHOLE";
    for (int i = 7; i >= 0; --i)
        fed.push_back(char((hole >> (8 * i)) & 0xff));
    fed += tail;
    return guestDiskSHA256(fed.data(), fed.size());
}

// A hole costs the same to check whatever its length: a file of a hole of terabytes, stated by a
// disk of someone else's making or committed from the working copy, checks out with its bytes and
// its hole without its zeros ever being hashed, and a damaged byte of its data is still refused.
TEST_F(GuestDiskStoreTest, AHoleCostsTheSameToCheckWhateverItsLength) {
    const std::string head(GuestDiskStoreFile::block, 'h');
    const std::string tail(GuestDiskStoreFile::block, 't');
    // Hours of hashing at a gigabyte a second, and still a size that ext4 (whose largest file is
    // just under 16 TiB) takes for a file of the working copy.
    constexpr std::uint64_t vast = std::uint64_t(1) << 43;
    struct Row {
        const char* name;
        std::uint64_t hole;
        // Written into the disk as someone else could, rather than committed from a working copy.
        bool planted;
        bool damaged;
    };
    // The short holes come first and must pass before a vast one is tried: a store that hashed a
    // hole's zeros fails on them rather than hash for hours.
    const Row rows[] = {
        {"a committed file with a hole of a mebibyte", 1 << 20, false, false},
        {"a disk's file with a hole of a mebibyte", 1 << 20, true, false},
        {"a disk's file with a hole of a mebibyte and a damaged byte", 1 << 20, true, true},
        {"a committed file with a hole of 8 TiB", vast, false, false},
        {"a disk's file with a hole of 8 TiB", vast, true, false},
        {"a disk's file with a hole of 8 TiB and a damaged byte", vast, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = makeDisk(16 << 20);
        const std::uint64_t size = head.size() + row.hole + tail.size();
        const GuestDiskDigest digest = digestAsDefined(head, row.hole, tail);
        if (row.planted) {
            const std::uint64_t at = GuestDiskStoreFile(disk, O_RDONLY).floor() + (1 << 20);
            {
                const GuestDiskStoreFile file(disk, O_RDWR);
                file.write(at, head + tail);
            }
            GuestDiskIndex index;
            GuestDiskEntry& entry = index["planted"];
            entry.mode = 0644;
            entry.size = size;
            entry.digest = digest;
            entry.extents = {
                {at, head.size()}, GuestDiskExtent::holeOf(row.hole), {at + head.size(), tail.size()}};
            testing::writeGuestDiskSlot(disk, 2, 1, encodeGuestDiskIndex(index));
            if (row.damaged)
                damage(disk, tail, at);
        } else {
            const fs::path root = path("root");
            fs::remove_all(root);
            writeFile(root / "planted", head);
            fs::resize_file(root / "planted", head.size() + row.hole);
            std::ofstream(root / "planted", std::ios::binary | std::ios::app) << tail;
            ASSERT_NO_THROW(GuestDiskStore(disk).commit(root));
            const GuestDiskIndex index = GuestDiskStore(disk).currentIndex();
            ASSERT_EQ(index.count("planted"), 1u);
            const GuestDiskEntry& entry = index.at("planted");
            ASSERT_EQ(entry.extents.size(), 3u);
            EXPECT_EQ(entry.extents[1], GuestDiskExtent::holeOf(row.hole));
            ASSERT_EQ(entry.digest, digest) << "The digest is not taken as GuestDiskStore.h defines it.";
            fs::remove_all(root);
        }
        const fs::path root = emptyFolder();
        const std::string said = checkOutInBoundedChild(disk, root);
        const fs::path copy = root / "planted";
        if (row.damaged) {
            EXPECT_EQ(said, "The guest's files in the disk image '" + disk.string() + "' are damaged.");
            EXPECT_FALSE(fs::exists(copy));
        } else {
            ASSERT_EQ(said, "taken");
            EXPECT_EQ(fs::file_size(copy), size);
            EXPECT_LT(allocatedBytes(copy), std::uint64_t(1) << 20);
            std::ifstream in(copy, std::ios::binary);
            std::string headFound(head.size(), '\0'), tailFound(tail.size(), '\0');
            in.read(headFound.data(), std::streamsize(headFound.size()));
            in.seekg(std::streamoff(head.size() + row.hole));
            in.read(tailFound.data(), std::streamsize(tailFound.size()));
            EXPECT_TRUE(headFound == head && tailFound == tail);
        }
        fs::remove_all(root);
        fs::remove(disk);
    }
}

}  // namespace
}  // namespace pelko::platform::testing
