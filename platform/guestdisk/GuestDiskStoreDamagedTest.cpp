// A disk damaged or of someone else's making: damaged bytes, what no commit writes and an index
// larger than the machine's memory are refused before anything of them is believed or written.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/guestdisk/GuestDiskIndexSegments.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace pelko::platform::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(GuestDiskStoreTest, DamagedBytesNeverReadAsFiles) {
    const std::string damagedMessage = "are damaged.";
    struct Case {
        const char* name;
        const char* flipped;  // bytes of the disk's region that a fault changed
        bool folderTouched;   // the index is checked before anything is written
    };
    const Case cases[] = {
        {"a file's bytes", "contents of a", true},
        {"the index", "Users/u/a.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(4 << 20);
        GuestDiskStore store(disk);
        const fs::path root = path(std::string("root-") + c.name);
        writeFile(root / "Users/u/a.txt", "contents of a");
        store.commit(root);
        damage(disk, c.flipped, (4 << 20) / 2);
        const fs::path restored = emptyFolder();
        writeFile(restored / "before.txt", "kept");
        try {
            store.restore(restored);
            ADD_FAILURE() << "Damaged bytes were restored.";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.code(), VirtError::Code::invalidDiskImage);
            EXPECT_EQ(error.message(),
                      "The guest's files in the disk image '" + disk.string() + "' " + damagedMessage);
        }
        EXPECT_FALSE(fs::exists(restored / "Users/u/a.txt"));
        EXPECT_EQ(fs::exists(restored / "before.txt"), !c.folderTouched);
    }
}

// A disk of someone else's making may state any generation, length, count or offset: what no
// commit writes is refused as damaged before anything of it is read, made or kept, and the
// working copy stays as it was.
TEST_F(GuestDiskStoreTest, ADiskStatingWhatNoCommitWritesIsRefusedBeforeItIsBelieved) {
    using testing::GuestDiskState;
    constexpr std::uint64_t top = ~std::uint64_t(0);
    // An index of this one file, whose extents say what they say; its bytes are the zeros of a
    // disk's unwritten blocks.
    const auto fileOf = [](std::uint64_t size, std::vector<GuestDiskExtent> extents) {
        GuestDiskIndex index;
        GuestDiskEntry& entry = index["planted"];
        entry.size = size;
        entry.mode = 0644;
        entry.extents = std::move(extents);
        const std::string zeros(std::size_t(std::min<std::uint64_t>(size, 1 << 20)), '\0');
        entry.digest = guestDiskSHA256(zeros.data(), zeros.size());
        return encodeGuestDiskIndex(index);
    };
    // An index of one empty file whose modification time and change stamp have these
    // nanoseconds.
    const auto timedFileOf = [](std::uint32_t modifiedNanoseconds, std::uint32_t changedNanoseconds) {
        GuestDiskIndex index;
        GuestDiskEntry& entry = index["planted"];
        entry.mode = 0644;
        entry.modifiedSeconds = 1700000000;
        entry.modifiedNanoseconds = modifiedNanoseconds;
        entry.stamp = {1, 1700000000, changedNanoseconds};
        entry.digest = guestDiskSHA256("", 0);
        return encodeGuestDiskIndex(index);
    };
    // An index in segments, each segment's bytes written at its place (from the region's floor) and
    // stated as given, named by a table whose bytes `edit` may change.
    struct Planted {
        std::uint64_t at;
        std::string bytes;
        // What the table states of it, when not where and what it is.
        std::optional<GuestDiskExtent> stated = std::nullopt;
        std::optional<std::string> digestOf = std::nullopt;
    };
    const auto segmented = [](const fs::path& disk, const std::vector<Planted>& parts,
                              const std::function<void(std::string&)>& edit = {}) {
        const GuestDiskStoreFile file(disk, O_RDWR);
        std::vector<GuestDiskIndexSegment> segments;
        for (const Planted& part : parts) {
            file.write(file.floor() + part.at, part.bytes);
            GuestDiskIndexSegment segment;
            segment.extent = part.stated ? *part.stated : GuestDiskExtent{file.floor() + part.at, part.bytes.size()};
            const std::string& digested = part.digestOf ? *part.digestOf : part.bytes;
            segment.digest = guestDiskSHA256(digested.data(), digested.size());
            segments.push_back(segment);
        }
        std::string table = encodeGuestDiskSegmentTable(segments);
        if (edit)
            edit(table);
        const std::uint64_t tableAt = file.floor() + (1 << 20);
        file.write(tableAt, table);
        file.flush();
        GuestDiskSlot slot;
        slot.version = 2;
        slot.generation = 1;
        slot.offset = tableAt;
        slot.length = table.size();
        slot.digest = guestDiskSHA256(table.data(), table.size());
        file.switchTo(slot, std::nullopt);
    };
    // The folders "a" and "b" in segments of their own.
    const auto folderBytes = [](const std::string& name) {
        GuestDiskIndex index;
        index[name].type = GuestDiskEntry::Type::folder;
        return encodeGuestDiskIndex(index);
    };
    struct Case {
        const char* name;
        std::uint64_t diskSize;
        std::function<void(const fs::path& disk)> plant;
        // A version-1 tree is unpacked into a folder emptied first.
        bool folderKept = true;
        // Small enough to be passed with a few thousand entries.
        GuestDiskBounds bounds = {};
        // How the refusal goes on after the disk's name: a bound passed is told as that bound.
        std::string refusal = "are damaged.";
    };
    // A current slot naming an index of `length` bytes at the floor of the disk's region.
    const auto slotOfAnIndexOf = [](std::uint64_t length) {
        return [length](const fs::path& disk) {
            const GuestDiskStoreFile file(disk, O_RDWR);
            GuestDiskSlot slot;
            slot.version = 2;
            slot.generation = 1;
            slot.offset = file.floor();
            slot.length = length;
            file.switchTo(slot, std::nullopt);
        };
    };
    const GuestDiskBounds small{1000, 1 << 20};
    const Case cases[] = {
        {"a slot at the largest generation there is", 4 << 20,
         [](const fs::path& disk) { GuestDiskState(2).generation(top).folder("x").writeTo(disk); }, true, {},
         "are at generation 18446744073709551615, past the last a disk takes (4611686018427387904)."},
        {"a slot past the last generation a commit gives", 4 << 20,
         [](const fs::path& disk) {
             GuestDiskState(2).generation(GuestDiskStoreFile::lastGeneration + 1).folder("x").writeTo(disk);
         },
         true, {}, "are at generation 4611686018427387905, past the last a disk takes (4611686018427387904)."},
        {"a slot at generation 0", 4 << 20,
         [](const fs::path& disk) { GuestDiskState(2).generation(0).writeTo(disk); }},
        {"a slot naming an index of 16 GiB in a sparse disk", std::uint64_t(64) << 30,
         slotOfAnIndexOf(std::uint64_t(16) << 30)},
        {"a slot naming an index of 768 MiB where the disk holds no data", std::uint64_t(4) << 30,
         slotOfAnIndexOf(std::uint64_t(768) << 20)},
        {"an index of more entries than the store's bound", 64 << 20,
         [&](const fs::path& disk) {
             GuestDiskIndex index;
             GuestDiskEntry folder;
             folder.type = GuestDiskEntry::Type::folder;
             for (std::size_t i = 0; i <= small.items; ++i)
                 index.emplace_hint(index.end(), std::to_string(10000000 + i), folder);
             testing::writeGuestDiskSlot(disk, 2, 1, encodeGuestDiskIndex(index));
         },
         true, small, "list more than 1000 entries and extents, more than an index may hold."},
        {"a file in more pieces than the store's bound", 64 << 20,
         [&](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDONLY);
             std::vector<GuestDiskExtent> extents;
             const std::uint64_t first = file.floor() + (1 << 20);
             for (std::uint64_t i = 0; i < small.items; ++i)
                 extents.push_back({first + i * GuestDiskStoreFile::block, 1});
             testing::writeGuestDiskSlot(disk, 2, 1, fileOf(extents.size(), extents));
         },
         true, small, "list more than 1000 entries and extents, more than an index may hold."},
        {"an index longer than the store's bound", 64 << 20,
         [&](const fs::path& disk) {
             GuestDiskIndex index;
             GuestDiskEntry folder;
             folder.type = GuestDiskEntry::Type::folder;
             for (std::size_t i = 0; i < 300; ++i)
                 index.emplace_hint(index.end(), std::to_string(1000 + i) + std::string(4000, 'n'), folder);
             testing::writeGuestDiskSlot(disk, 2, 1, encodeGuestDiskIndex(index));
         },
         true, small, "are listed in an index of 1203900 bytes, more than the 1048576 an index may take."},
        {"an extent whose length wraps the file's size around", 4 << 20,
         [&](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDONLY);
             testing::writeGuestDiskSlot(
                 disk, 2, 1, fileOf(5, {{file.floor() + 65536, top}, {file.floor() + 2 * 65536, 6}}));
         }},
        {"an extent that runs past the end of the disk", 4 << 20,
         [&](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDONLY);
             testing::writeGuestDiskSlot(disk, 2, 1,
                                         fileOf(top - 4095, {{file.floor() + 65536, top - 4095}}));
         }},
        {"a hole longer than its file", 4 << 20,
         [&](const fs::path& disk) {
             testing::writeGuestDiskSlot(disk, 2, 1, fileOf(5, {GuestDiskExtent::holeOf(6)}));
         }},
        {"holes that add up past their file's size", 4 << 20,
         [&](const fs::path& disk) {
             testing::writeGuestDiskSlot(
                 disk, 2, 1, fileOf(5, {GuestDiskExtent::holeOf(3), GuestDiskExtent::holeOf(top)}));
         }},
        {"a file of a hole past the largest offset a file has", 4 << 20,
         [&](const fs::path& disk) {
             testing::writeGuestDiskSlot(disk, 2, 1, fileOf(top, {GuestDiskExtent::holeOf(top)}));
         }},
        {"a file's modification time with a whole second in its nanoseconds", 4 << 20,
         [&](const fs::path& disk) { testing::writeGuestDiskSlot(disk, 2, 1, timedFileOf(1000000000, 0)); }},
        {"a file's modification time whose nanoseconds ask for the current time", 4 << 20,
         [&](const fs::path& disk) { testing::writeGuestDiskSlot(disk, 2, 1, timedFileOf(UTIME_NOW, 0)); }},
        {"a file's change stamp with a whole second in its nanoseconds", 4 << 20,
         [&](const fs::path& disk) { testing::writeGuestDiskSlot(disk, 2, 1, timedFileOf(0, 1000000000)); }},
        {"a table of segments that states more than it lists", 4 << 20,
         [&](const fs::path& disk) {
             segmented(disk, {{0, folderBytes("a")}}, [](std::string& table) { table[11] = 2; });
         }},
        {"a segment below the disk's region", 4 << 20,
         [&](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDWR);
             const std::string bytes = folderBytes("a");
             segmented(disk, {{0, bytes, GuestDiskExtent{file.floor() - 4096, bytes.size()}}});
             file.write(file.floor() - 4096, bytes);
         }},
        {"a segment whose length runs past the end of the disk", 4 << 20,
         [&](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDONLY);
             segmented(disk, {{0, folderBytes("a"), GuestDiskExtent{file.floor(), top - 4095}}});
         }},
        {"a segment in a file's blocks", 4 << 20,
         [&](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDONLY);
             const std::string second = folderBytes("b");
             GuestDiskIndex index;
             index["a"].type = GuestDiskEntry::Type::folder;
             GuestDiskEntry& planted = index["a/planted"];
             planted.mode = 0644;
             planted.size = second.size();
             planted.extents = {{file.floor() + 65536, second.size()}};
             planted.digest = guestDiskSHA256(second.data(), second.size());
             segmented(disk, {{0, encodeGuestDiskIndex(index)}, {65536, second}});
         }},
        {"an entry cut between two segments", 4 << 20,
         [&](const fs::path& disk) {
             const std::string bytes = folderBytes("a") + folderBytes("b");
             segmented(disk, {{0, bytes.substr(0, 7)}, {65536, bytes.substr(7)}});
         }},
        {"a segment whose bytes are not those of its digest", 4 << 20,
         [&](const fs::path& disk) {
             segmented(disk, {{0, folderBytes("a"), std::nullopt, folderBytes("b")}});
         }},
        {"version 1: a name longer than any path the host opens", 4 << 20,
         [](const fs::path& disk) {
             GuestDiskState(1).folder(std::string(guestPathLimit + 1, 'a')).writeTo(disk);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(c.diskSize);
        c.plant(disk);
        const fs::path root = emptyFolder();
        writeFile(root / "kept.txt", "kept");
        const auto before = listing(root);
        EXPECT_EQ(checkOutInBoundedChild(disk, root, c.bounds),
                  "The guest's files in the disk image '" + disk.string() + "' " + c.refusal);
        EXPECT_EQ(listing(root), c.folderKept ? before : decltype(before){});
        EXPECT_EQ(payloadOf(disk), m_payload);
        fs::remove(disk);
    }
}

// The guest holds its disk's index in the machine's memory: a disk that lists more than that takes
// is refused before its index is decoded, saying how many entries it lists, and the working copy
// stays as it is; one that fits starts.
TEST_F(GuestDiskStoreTest, AnIndexLargerThanTheMachinesMemoryIsRefusedBeforeItIsRead) {
    const fs::path disk = makeDisk(16 << 20);
    const fs::path root = path("root");
    for (int i = 0; i < 2000; ++i)
        writeFile(root / "many" / std::to_string(i), "");
    GuestDiskStore(disk).commit(root);
    struct Row {
        const char* name;
        std::uint64_t memory;
        // The sentence's start and end: what the entries take in between depends on this build.
        std::string failureStart;
        std::string failureEnd;
    };
    const std::vector<Row> rows = {
        {"a machine of 256 KiB", 256 << 10,
         "The guest's files in the disk image '" + disk.string() + "' list 2001 entries, which take about ",
         " KiB of memory to hold, more than the virtual machine's 256 KiB: give it more memory to start it."},
        {"a machine of 1 GiB", 1 << 30, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string failure;
        try {
            GuestDiskStore(disk, {}, row.memory).checkOut(root);
        } catch (const VirtError& error) {
            failure = error.message();
        }
        EXPECT_TRUE(failure.starts_with(row.failureStart)) << failure;
        EXPECT_TRUE(failure.ends_with(row.failureEnd)) << failure;
        EXPECT_EQ(failure.empty(), row.failureStart.empty()) << failure;
        EXPECT_EQ(listing(root).size(), 2001u);
    }
}

}  // namespace
}  // namespace pelko::platform::testing
