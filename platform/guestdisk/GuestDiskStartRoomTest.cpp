// The room a start asks of the host: what the working copy already holds and what the start removes
// first count, so a bundle copied with its working copy starts on a volume that holds it; a crafted
// index is refused as soon as it is counted, and each bound an index passes by its own sentence.
#include "platform/guestdisk/GuestDiskStore.h"

#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskUnpackRoom.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TestVolume.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::fileContents;

constexpr std::uint64_t MiB = std::uint64_t(1) << 20;

GuestDiskEntry fileOf(std::uint64_t bytes) {
    GuestDiskEntry entry;
    entry.type = GuestDiskEntry::Type::file;
    if (bytes > 0)
        entry.extents = GuestDiskExtents({{65536, bytes}});
    return entry;
}

// The arithmetic: what the start removes gives its room back before or as it makes what it lacks,
// and the most it takes at once is what is asked of the host.
TEST(GuestDiskStartRoomTest, WhatTheStartRemovesFirstCountsAsRoom) {
    struct Row {
        const char* name;
        std::function<void(GuestDiskUnpackNeed&)> steps;
        std::uint64_t bytes;  // the most taken at once
        std::uint64_t files;
        bool refused;  // on a host of 32 MiB with 15 MiB free (1 MiB of it kept spare)
    };
    const Row rows[] = {
        {"a file replaced by one of its size",
         [](GuestDiskUnpackNeed& need) {
             need.remove(20 * MiB);
             need.add(fileOf(20 * MiB));
         },
         0, 0, false},
        {"the same file lacking from the working copy",
         [](GuestDiskUnpackNeed& need) { need.add(fileOf(20 * MiB)); }, 20 * MiB, 1, true},
        {"what the first pass removes makes room for what comes after",
         [](GuestDiskUnpackNeed& need) {
             need.remove(10 * MiB);
             need.add(fileOf(8 * MiB));
             need.add(fileOf(8 * MiB));
         },
         6 * MiB, 1, false},
        {"a larger file in a smaller one's place takes the difference",
         [](GuestDiskUnpackNeed& need) {
             need.remove(4 * MiB);
             need.add(fileOf(18 * MiB));
         },
         14 * MiB, 0, false},
        {"room given back after the largest moment does not lower it",
         [](GuestDiskUnpackNeed& need) {
             need.add(fileOf(16 * MiB));
             need.remove(16 * MiB);
             need.add(fileOf(MiB));
         },
         16 * MiB, 1, true},
    };
    const GuestDiskHostRoom room{4096, 32 * MiB, 15 * MiB, 1000000, 100000};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuestDiskUnpackNeed need(4096);
        row.steps(need);
        EXPECT_EQ(need.bytes(), row.bytes);
        EXPECT_EQ(need.files(), row.files);
        EXPECT_EQ(guestDiskUnpackRefusal(need, room, "/b/disk.img", "/b/.disk.img.files").has_value(),
                  row.refused);
    }
}

// A guest holding a 20 MiB file, its bundle copied with the working copy onto a volume of 64 MiB
// with 16 MiB left free: the copy's working copy is not the disk's own (another file system, and
// without the mark of the disk's state), so the start brings it to the disk, replacing the file,
// and fits. Without the file in the working
// copy it does not fit, and is refused with nothing taken.
TEST(GuestDiskStartRoomTest, ABundleCopiedWithItsWorkingCopyStartsOnAVolumeThatHoldsIt) {
    struct Row {
        const char* name;
        bool workingCopyHoldsTheFile;
        bool starts;
    };
    const Row rows[] = {
        {"the working copy holds the disk's files", true, true},
        {"the working copy lacks the large file", false, false},
    };
    const std::string big = [] {
        std::string bytes(20 * MiB, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 2654435761u) >> 13);
        return bytes;
    }();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const pelko::testing::TestVolume volume(pelko::testing::TestVolume::ext4(64 * MiB));
        if (!volume.isMounted())
            GTEST_SKIP() << volume.reason();
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const fs::path bundle = fs::path(folder.path().toStdString()) / "Guest.PelkoVM";
        fs::create_directories(bundle);
        const fs::path disk = bundle / "disk.img";
        std::ofstream(disk, std::ios::binary) << "PKVMBOOT";
        fs::resize_file(disk, 48 * MiB);
        const fs::path root = GuestDiskStore::workingFolder(disk);
        GuestDiskStore(disk).checkOut(root);
        fs::create_directories(root / "Users/u");
        std::ofstream(root / "Users/u/big.bin", std::ios::binary) << big;
        std::ofstream(root / "Users/u/note.txt", std::ios::binary) << "a note";
        GuestDiskStore(disk).commit(root);

        // Copied with its holes, by a tool that leaves extended attributes behind.
        const std::string copy = "cp -a --no-preserve=xattr --sparse=always '" + bundle.string() + "' '" +
                                 volume.root().string() + "/'";
        ASSERT_EQ(std::system(copy.c_str()), 0);
        const fs::path copiedDisk = volume.root() / "Guest.PelkoVM/disk.img";
        const fs::path copiedRoot = GuestDiskStore::workingFolder(copiedDisk);
        if (!row.workingCopyHoldsTheFile)
            fs::remove(copiedRoot / "Users/u/big.bin");
        pelko::testing::fillVolume(volume.root(), 16 * MiB);
        try {
            GuestDiskStore(copiedDisk).checkOut(copiedRoot);
            EXPECT_TRUE(row.starts);
            EXPECT_EQ(fileContents(copiedRoot / "Users/u/big.bin"), big);
            EXPECT_EQ(fileContents(copiedRoot / "Users/u/note.txt"), "a note");
        } catch (const VirtError& error) {
            EXPECT_FALSE(row.starts) << error.message();
            EXPECT_NE(error.message().find("make room there to start it."), std::string::npos)
                << error.message();
            EXPECT_EQ(fileContents(copiedRoot / "Users/u/note.txt"), "a note");
        }
    }
}

// The entries as a disk's index lists them, written as its current state.
void writeFolders(const fs::path& disk, int count) {
    testing::GuestDiskState state(2);
    char name[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof(name), "d%06d", i);
        state.folder(name);
    }
    state.writeTo(disk);
}

fs::path craftedDisk(const fs::path& folder, std::uint64_t bytes) {
    const fs::path disk = folder / "disk.img";
    std::ofstream(disk, std::ios::binary) << "PKVMBOOT";
    fs::resize_file(disk, bytes);
    return disk;
}

// A crafted index that lists more entries than the working copy's file system could ever hold is
// refused once it is counted: before it is decoded, so before a step for any of its entries.
TEST(GuestDiskStartRoomTest, AnIndexThatCannotFitIsRefusedBeforeItIsRead) {
    const pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(4 * MiB, 1000));
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path disk = craftedDisk(folder.path().toStdString(), 64 * MiB);
    constexpr int folders = 20000;
    writeFolders(disk, folders);
    OpenFolder root = *OpenFolder::open(volume.root())->makeFolder("root", 0700);
    int steps = 0;
    try {
        GuestDiskStore(disk).checkOut(root, [&] { ++steps; });
        ADD_FAILURE() << "The start went ahead.";
    } catch (const VirtError& error) {
        EXPECT_EQ(
            error.message(),
            "The guest's files in the disk image '" + disk.string() +
                "' list 20000 entries to unpack "
                "into its working copy '" +
                (volume.root() / "root").string() +
                "', more than the 1000 files its file system holds even with all that are in use there: move "
                "the virtual machine to a larger volume to start it.");
    }
    EXPECT_LT(steps, folders);
    EXPECT_TRUE(fs::is_empty(volume.root() / "root"));
}

// Each bound an index may pass is refused with a sentence of its own, never as damage: by a start
// (which counts the index first, for the machine's memory) and by a reader that does not count.
TEST(GuestDiskStartRoomTest, EachBoundAnIndexPassesIsToldAsSuch) {
    struct Row {
        const char* name;
        GuestDiskBounds bounds;
        std::string sentence;
    };
    // Ten folders of 7-byte names take 160 bytes of index and ten items.
    const Row rows[] = {
        {"more entries and extents than an index holds",
         {9, guestDiskIndexLimit},
         "list more than 9 entries and extents, more than an index may hold."},
        {"an index longer than one may be",
         {guestDiskIndexItemLimit, 100},
         "are listed in an index of 160 bytes, more than the 100 an index may take."},
    };
    for (const bool counted : {true, false})
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + std::string(counted ? ", counted first" : ", read at once"));
            QTemporaryDir folder;
            ASSERT_TRUE(folder.isValid());
            const fs::path disk = craftedDisk(folder.path().toStdString(), 16 * MiB);
            writeFolders(disk, 10);
            try {
                if (counted)
                    GuestDiskStore(disk, row.bounds, std::uint64_t(1) << 30)
                        .checkOut(disk.parent_path() / "root");
                else
                    GuestDiskStore(disk, row.bounds).currentIndex();
                ADD_FAILURE() << "The index was taken.";
            } catch (const VirtError& error) {
                EXPECT_EQ(error.message(),
                          "The guest's files in the disk image '" + disk.string() + "' " + row.sentence);
            }
        }
}

}  // namespace
}  // namespace pelko::platform
