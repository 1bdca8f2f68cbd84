/*
 * Builds real files in temporary folders, copies or clones them, and checks what arrives: bytes by
 * reading at chosen offsets, holes by comparing allocated blocks. Sparse sources are made by
 * growing an empty file and writing into it at an offset, so sizes of several GiB cost little
 * disk. What the machine's file systems can do varies, so the cloning test checks its outcome
 * against the probe, and the tests that need a copy-on-write volume or a second file system skip
 * themselves without one.
 */
#include "platform/files/FileCopier.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelko::platform;

namespace {

fs::path tempRoot(const QTemporaryDir& dir) {
    return fs::path(dir.path().toStdString());
}

// The file must exist already: opening with both in and out keeps its contents, where out alone
// would truncate it and lose the regions written before.
void writeAt(const fs::path& file, off_t offset, const std::string& bytes) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that the read does not reach stay zero, so a file that ends too early looks like a hole
// here. The tests therefore check the size separately.
std::string readAt(const fs::path& file, off_t offset, size_t count) {
    std::ifstream stream(file, std::ios::binary);
    stream.seekg(offset);
    std::string bytes(count, '\0');
    stream.read(bytes.data(), static_cast<std::streamsize>(count));
    return bytes;
}

// Counts 512-byte units on Linux, whatever the file system's block size. Holes take none, which is
// how a sparse copy is told from a filled one.
blkcnt_t allocatedBlocks(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_blocks;
}

// A 4 GiB image with two small data regions, one of them at the very end.
fs::path makeSparseImage(const fs::path& folder) {
    const auto image = folder / "disk.img";
    { std::ofstream create(image); }
    // Growing the file writes no data, so the whole 4 GiB begins as a hole.
    fs::resize_file(image, 4ull << 30);
    writeAt(image, 1 << 20, std::string(64 << 10, 'a'));
    // These ten bytes end exactly at 4 GiB, so the size stays as it was, and a copy that stops at
    // the last hole loses them.
    writeAt(image, (4ll << 30) - 10, "0123456789");
    return image;
}

// The same seed gives the same bytes on every run. Callers pass the region's index as seed, so
// data landing in another region's place does not match.
std::string randomBytes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

}  // namespace

TEST(FileCopier, CopiesASparseImageWithoutFillingItsHoles) {
    QTemporaryDir dir;
    const auto image = makeSparseImage(tempRoot(dir));
    const auto copy = tempRoot(dir) / "copy.img";
    copyItem(image, copy);
    EXPECT_EQ(fs::file_size(copy), 4ull << 30);
    EXPECT_EQ(readAt(copy, 1 << 20, 64 << 10), std::string(64 << 10, 'a'));
    EXPECT_EQ(readAt(copy, (4ll << 30) - 10, 10), "0123456789");
    // The first region starts at 1 MiB, so the start of the file is a hole and must read as zeros.
    EXPECT_EQ(readAt(copy, 0, 16), std::string(16, '\0'));
    // The slack of 64 blocks is 32 KiB for differences in bookkeeping; a copy with its holes
    // filled would take 8388608 blocks.
    EXPECT_LE(allocatedBlocks(copy), allocatedBlocks(image) + 64);
}

TEST(FileCopier, CopiesFoldersWithLinksAndPermissionsAndRefusesAnExistingDestination) {
    QTemporaryDir dir;
    const auto root = tempRoot(dir);
    fs::create_directories(root / "src/inner");
    { std::ofstream(root / "src/inner/script.sh") << "echo hi\n"; }
    fs::permissions(root / "src/inner/script.sh", fs::perms::owner_all);
    // The target is relative to the link's own folder. The copy must keep that text unchanged,
    // neither resolving it nor copying the script in its place.
    fs::create_symlink("inner/script.sh", root / "src/link");

    copyItem(root / "src", root / "dst");
    EXPECT_EQ(readAt(root / "dst/inner/script.sh", 0, 8), "echo hi\n");
    EXPECT_EQ(fs::status(root / "dst/inner/script.sh").permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_symlink(root / "dst/link"));
    EXPECT_EQ(fs::read_symlink(root / "dst/link"), "inner/script.sh");

    // The first copy left dst in place, so this one must fail instead of merging into it.
    EXPECT_THROW(copyItem(root / "src", root / "dst"), fs::filesystem_error);
    EXPECT_THROW(copyItem(root / "missing", root / "nowhere"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

TEST(FileCopier, CloneRefusesWithoutCopyOnWriteAndLeavesNothing) {
    QTemporaryDir dir;
    const auto root = tempRoot(dir);
    { std::ofstream(root / "a") << "data"; }
    const bool probed = canCloneFiles(root);
    // Only the source file "a" may be in the folder after the probe.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1)
        << "the probe left a file";
    // Either outcome passes, but it must agree with the probe: a clone that succeeds needs a true
    // answer, a refusal a false one and no destination.
    try {
        cloneFile(root / "a", root / "b");
        EXPECT_TRUE(probed);
        EXPECT_EQ(readAt(root / "b", 0, 4), "data");  // this /tmp can clone (btrfs, XFS)
    } catch (const fs::filesystem_error&) {
        EXPECT_FALSE(probed);
        EXPECT_FALSE(fs::exists(root / "b"));
    }
    EXPECT_FALSE(canCloneFiles(root / "missing"));
}

TEST(FileCopier, ClonesAndCopiesShareExtentsOnACopyOnWriteVolume) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    EXPECT_TRUE(canCloneFiles(volume.root()));
    const auto image = makeSparseImage(volume.root());
    writeAt(image, 2ll << 30, std::string(100 << 20, 'z'));  // 100 MiB of real data
    ::sync();
    // Measured after the sync, because a file system may put off allocating blocks until data is
    // written out, and the image's own 100 MiB would then be charged to the copies.
    const auto availableBefore = fs::space(volume.root()).available;

    cloneFile(image, volume.root() / "clone.img");
    // copyItem falls back to copying data where it cannot clone, so only the space used shows that
    // it shared extents here.
    copyItem(image, volume.root() / "copy.img");
    ::sync();
    for (const auto* name : {"clone.img", "copy.img"}) {
        EXPECT_EQ(readAt(volume.root() / name, (4ll << 30) - 10, 10), "0123456789") << name;
        EXPECT_EQ(readAt(volume.root() / name, (2ll << 30) + 5, 3), "zzz") << name;
        EXPECT_EQ(fs::file_size(volume.root() / name), 4ull << 30) << name;
    }
    // Two real copies would take 200 MiB; shared extents take next to nothing.
    EXPECT_LT(availableBefore - fs::space(volume.root()).available, 20ull << 20);
}

// A synced copy writes the disk behind itself in windows of some MiB; data that spans several of
// them, starts and ends inside one, or comes in pieces smaller than one must all land in place.
TEST(FileCopier, ASyncedCopyHoldsEveryByteOfDataSpanningManyWindowsAndKeepsTheHoles) {
    QTemporaryDir dir;
    const auto root = tempRoot(dir);
    const auto image = root / "disk.img";
    { std::ofstream create(image); }
    fs::resize_file(image, 8ull << 30);
    struct Region {
        off_t offset;
        std::size_t size;
    };
    // Runs from 3 MiB + 4096 to 48 MiB + 4096, so neither end falls on a whole MiB.
    std::vector<Region> regions{{(3 << 20) + 4096, 45 << 20}};
    // Forty pieces of 1 MiB, one every 64 MiB from 1 GiB on; the last starts at 3520 MiB.
    for (off_t index = 0; index < 40; ++index)
        regions.push_back({(1ll << 30) + index * (64ll << 20), 1 << 20});
    regions.push_back({(8ll << 30) - 5000, 5000});
    for (std::size_t index = 0; index < regions.size(); ++index)
        writeAt(image, regions[index].offset, randomBytes(regions[index].size, index));

    const auto copy = root / "copy.img";
    copyFileSynced(image, copy);
    EXPECT_EQ(fs::file_size(copy), 8ull << 30);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of random bytes.
    for (const Region& region : regions)
        EXPECT_TRUE(readAt(copy, region.offset, region.size) == readAt(image, region.offset, region.size))
            << "the region at " << region.offset;
    // The shifts bind tighter than the bitwise or, so the second offset is 1 GiB + 32 MiB, between
    // the first two of the forty pieces. The others lie before the first region and between the
    // last piece and the file's end.
    for (const off_t hole : {off_t(1) << 20, off_t(1) << 30 | 32 << 20, off_t(7) << 30})
        EXPECT_TRUE(readAt(copy, hole, 4096) == std::string(4096, '\0')) << "the hole at " << hole;
    EXPECT_LE(allocatedBlocks(copy), allocatedBlocks(image) + 1024);
}

// Where a bundle holds a file, whatever stands in its place instead is refused as it stands: a
// link is not followed, a folder not walked, a FIFO not waited on; no destination is left.
TEST(FileCopier, AFileCopyRefusesALinkAFolderOrAFIFOAndLeavesNothing) {
    QTemporaryDir dir;
    const auto root = tempRoot(dir);
    { std::ofstream(root / "file") << "data"; }
    fs::create_symlink(root / "file", root / "link");
    fs::create_directories(root / "folder/inner");
    // Nothing opens the FIFO for writing, so a copy that opened it in blocking mode would hang the
    // test.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    struct Row {
        const char* source;
        int error;
    };
    const Row rows[] = {{"link", ELOOP}, {"folder", EINVAL}, {"fifo", EINVAL}};
    for (const auto copy : {copyFile, copyFileSynced}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.source);
            try {
                copy(root / row.source, root / "copy");
                ADD_FAILURE() << "copied";
            } catch (const fs::filesystem_error& failure) {
                EXPECT_EQ(failure.code().value(), row.error);
            }
            // symlink_status looks at the entry itself, so a link left at the destination counts
            // even if it leads nowhere.
            EXPECT_FALSE(fs::exists(fs::symlink_status(root / "copy")));
        }
        // The same call with a regular file succeeds, so the refusals above come from the kind of
        // source and not from the destination.
        copy(root / "file", root / "copy");
        EXPECT_EQ(readAt(root / "copy", 0, 4), "data");
        // The next function in the loop needs the name free again.
        fs::remove(root / "copy");
    }
}

// Between two file systems the kernel does not copy for us: the copy reads and writes, still only
// the data, each byte in place, and a synced one writes the disk behind itself as it goes.
TEST(FileCopier, ACopyBetweenFileSystemsReadsAndWritesOnlyTheData) {
    QTemporaryDir memory(QStringLiteral("/dev/shm/pelkovm-copy-XXXXXX"));
    QTemporaryDir dir;
    struct stat memoryStatus {
    }, dirStatus{};
    // Differing device numbers show that the two folders are on separate file systems; on the same
    // one the test would not cross between them.
    if (!memory.isValid() || ::stat(memory.path().toUtf8().constData(), &memoryStatus) != 0 ||
        ::stat(dir.path().toUtf8().constData(), &dirStatus) != 0 || memoryStatus.st_dev == dirStatus.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const auto image = tempRoot(memory) / "disk.img";
    { std::ofstream create(image); }
    fs::resize_file(image, 1ull << 30);
    struct Region {
        off_t offset;
        std::size_t size;
    };
    // The second region starts 7 bytes past 64 MiB, so its offset is aligned to no block, and the
    // last one ends exactly at the file's end.
    const std::vector<Region> regions{{4096, 20 << 20}, {(64 << 20) + 7, 100000}, {(1ll << 30) - 5000, 5000}};
    for (std::size_t index = 0; index < regions.size(); ++index)
        writeAt(image, regions[index].offset, randomBytes(regions[index].size, index));
    struct Row {
        const char* name;
        void (*copy)(const fs::path&, const fs::path&);
    };
    const Row rows[] = {{"item", copyItem}, {"file", copyFile}, {"synced file", copyFileSynced}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each function gets a destination of its own, as none of them may find one existing.
        const auto copy = tempRoot(dir) / row.name;
        row.copy(image, copy);
        EXPECT_EQ(fs::file_size(copy), 1ull << 30);
        for (const Region& region : regions)
            EXPECT_TRUE(readAt(copy, region.offset, region.size) == readAt(image, region.offset, region.size))
                << "the region at " << region.offset;
        // 32 MiB lies in the hole between the first region, which ends at 20 MiB + 4096, and the
        // second at 64 MiB.
        EXPECT_TRUE(readAt(copy, 32 << 20, 4096) == std::string(4096, '\0'));
        EXPECT_LE(allocatedBlocks(copy), allocatedBlocks(image) + 1024);
    }
}
