// A disk that states more than the host has free: the start refuses it with what it would take and
// what there is, before it makes or removes anything, on a small file system of its own.
#include "platform/guestdisk/GuestDiskUnpackRoom.h"

#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/TestVolume.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

GuestDiskEntry folderEntry() {
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::folder;
    return entry;
}

// A file of these extents: data at a block's offset, holes at offset 0.
GuestDiskEntry fileEntry(std::initializer_list<GuestDiskExtent> extents) {
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::file;
    entry.extents = GuestDiskExtents(extents);
    return entry;
}

GuestDiskEntry linkEntry() {
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::link;
    return entry;
}

const fs::path disk = "/bundles/Demo.PelkoVM/disk.img";
const fs::path workingCopy = "/bundles/Demo.PelkoVM/.disk.img.files";
const std::string refusalStart = "The guest's files in the disk image '" + disk.string() + "' list ";

// The arithmetic: what each kind of entry takes, the margin the unpacking leaves, and the
// sentences that name the count and the room.
TEST(GuestDiskUnpackRoomTest, ADiskIsRefusedWhenItsEntriesLeaveTooLittleOfTheHost) {
    struct Row {
        const char* name;
        std::function<void(GuestDiskUnpackNeed&)> entries;
        GuestDiskHostRoom room;
        std::uint64_t bytes;      // what the entries take
        std::string refusal;      // empty: there is room
    };
    const auto folders = [](int count) {
        return [count](GuestDiskUnpackNeed& need) {
            for (int i = 0; i < count; ++i)
                need.add(folderEntry());
        };
    };
    // 32 MiB, 4 MiB free: a mebibyte is kept spare.
    const GuestDiskHostRoom small{4096, 32 * MiB, 4 * MiB, 1000000, 100000};
    // 1000 files, 100 free: 31 kept spare.
    const GuestDiskHostRoom fewFiles{4096, 32 * MiB, 4 * MiB, 1000, 100};
    const Row rows[] = {
        {"nothing to unpack on a full host", [](GuestDiskUnpackNeed&) {}, {4096, 32 * MiB, 0, 1000, 0}, 0, ""},
        {"folders that leave the margin free", folders(768), small, 768 * 4096, ""},
        {"one folder more than leaves the margin free", folders(769), small, 769 * 4096,
         "769 entries to unpack into its working copy '" + workingCopy.string() +
             "', which take about 4 MiB of space, more than the 4 MiB free there (1 MiB of it kept spare): "
             "make room there to start it."},
        {"a file's data in whole blocks, its holes free",
         [](GuestDiskUnpackNeed& need) {
             need.add(fileEntry({{8192, 1}, GuestDiskExtent::holeOf(std::uint64_t(1) << 40), {16384, 4096}}));
         },
         small, 8192, ""},
        {"an empty file takes an inode and no block",
         [](GuestDiskUnpackNeed& need) {
             for (int i = 0; i < 69; ++i)
                 need.add(fileEntry({}));
         },
         fewFiles, 0, ""},
        {"more files than the file system takes, beside its margin",
         [](GuestDiskUnpackNeed& need) {
             for (int i = 0; i < 70; ++i)
                 need.add(fileEntry({}));
         },
         fewFiles, 0,
         "70 entries to unpack into its working copy '" + workingCopy.string() +
             "', more than the 100 more files its file system takes (31 of them kept spare): make room "
             "there to start it."},
        {"a file system that counts no inodes",
         [](GuestDiskUnpackNeed& need) {
             for (int i = 0; i < 5000; ++i)
                 need.add(fileEntry({}));
         },
         {4096, 32 * MiB, 4 * MiB, std::nullopt, 0}, 0, ""},
        {"a link takes a block", [](GuestDiskUnpackNeed& need) { need.add(linkEntry()); }, small, 4096, ""},
        {"the margin of a large file system is at most 256 MiB", folders(1),
         {4096, std::uint64_t(1) << 40, 256 * MiB + 4095, std::nullopt, 0}, 4096,
         "1 entries to unpack into its working copy '" + workingCopy.string() +
             "', which take about 4 KiB of space, more than the 256 MiB free there (256 MiB of it kept "
             "spare): make room there to start it."},
        {"sixteen million folders stated by a tiny index, on a host with 20 GiB free", folders(16000000),
         {4096, std::uint64_t(100) << 30, std::uint64_t(20) << 30, std::nullopt, 0},
         std::uint64_t(16000000) * 4096,
         "16000000 entries to unpack into its working copy '" + workingCopy.string() +
             "', which take about 62500 MiB of space, more than the 20480 MiB free there (256 MiB of it "
             "kept spare): make room there to start it."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuestDiskUnpackNeed need(row.room.blockSize);
        row.entries(need);
        EXPECT_EQ(need.bytes(), row.bytes);
        const auto refusal = guestDiskUnpackRefusal(need, row.room, disk, workingCopy);
        EXPECT_EQ(refusal ? refusal->message() : "", row.refusal.empty() ? "" : refusalStart + row.refusal);
    }
}

std::uint64_t freeBytes(const fs::path& folder) {
    struct statvfs space {};
    ::statvfs(folder.c_str(), &space);
    return std::uint64_t(space.f_bavail) * space.f_frsize;
}

// On a real small file system: a crafted disk whose index (or, version 1, whose tree) states more
// folders, more bytes or more files than it holds is refused with the sentence (one of more than
// the file system could hold at all as soon as the index is counted), and the start takes none of
// its room.
TEST(GuestDiskUnpackRoomTest, ADiskThatStatesMoreThanARealFileSystemHoldsTakesNoneOfIt) {
    struct Row {
        const char* name;
        std::optional<std::uint64_t> inodes;
        std::function<void(testing::GuestDiskState&)> entries;
        std::string count;
        std::string room;  // how the sentence goes on after the working copy's path
        // How it goes on when the index's count alone refuses it, before it is read (version 2):
        // none when only the entries the working copy lacks do.
        std::string counted = {};
    };
    const Row rows[] = {
        {"folders, a block each", std::nullopt,
         [](testing::GuestDiskState& state) {
             char name[16];
             for (int i = 0; i < 2000; ++i) {
                 std::snprintf(name, sizeof(name), "d%05d", i);
                 state.folder(name);
             }
         },
         "2000", "', which take about"},
        {"a file larger than the file system", std::nullopt,
         [](testing::GuestDiskState& state) {
             state.folder("Users").file("Users/big.bin", std::string(6 * MiB, 'b'));
         },
         "2", "', which take about", "', whose files take at least 6 MiB of space"},
        {"more empty files than it has inodes", 64,
         [](testing::GuestDiskState& state) {
             char name[16];
             for (int i = 0; i < 100; ++i) {
                 std::snprintf(name, sizeof(name), "f%05d", i);
                 state.file(name, "");
             }
         },
         "100", "', more than the", "', more than the 64 files its file system holds"},
    };
    for (const std::uint32_t version : {2u, 1u})
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + std::string(", version ") + std::to_string(version));
            const pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(4 * MiB, row.inodes));
            if (!volume.isMounted())
                GTEST_SKIP() << volume.reason();
            QTemporaryDir folder;
            ASSERT_TRUE(folder.isValid());
            const fs::path crafted = fs::path(folder.path().toStdString()) / "disk.img";
            std::ofstream(crafted, std::ios::binary) << "PKVMBOOT";
            fs::resize_file(crafted, 64 * MiB);
            testing::GuestDiskState state(version);
            row.entries(state);
            state.writeTo(crafted);
            const fs::path root = volume.root() / "root";
            fs::create_directory(root);
            const std::uint64_t before = freeBytes(volume.root());
            try {
                GuestDiskStore(crafted).checkOut(root);
                ADD_FAILURE() << "The working copy was filled past the room of its file system.";
            } catch (const VirtError& error) {
                const bool counted = version == 2 && !row.counted.empty();
                const std::string start = "The guest's files in the disk image '" + crafted.string() +
                                          "' list " + row.count +
                                          " entries to unpack into its working copy '" + root.string() +
                                          (counted ? row.counted : row.room);
                EXPECT_EQ(error.message().substr(0, start.size()), start) << error.message();
                EXPECT_TRUE(error.message().ends_with(
                    counted ? ": move the virtual machine to a larger volume to start it."
                            : ": make room there to start it."))
                    << error.message();
            }
            EXPECT_EQ(freeBytes(volume.root()), before);
            EXPECT_TRUE(fs::is_empty(root));
        }
}

}  // namespace
}  // namespace pelko::platform
