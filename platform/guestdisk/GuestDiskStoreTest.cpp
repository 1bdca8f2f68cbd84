// The guest's files kept in its disk: what a commit writes comes back whole, the payload is never
// touched, a commit cut short by a crash or a full disk leaves the previous state readable, a
// commit writes what changed, and a version-1 disk is read and written anew.
#include "platform/guestdisk/GuestDiskStore.h"

#include "platform/files/FileDataRegion.h"
#include "platform/files/OpenFolder.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskIndexSegments.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/FolderChain.h"
#include "platform/testing/SmallVolume.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/AddressSanitizer.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace {

// Bytes written through pwrite since the count was last reset; while `pwriteBudget` is not
// negative, a write that would pass it writes only what fits and ends the process there, as a
// machine losing power mid-commit would.
std::atomic<long long> pwriteBytes{0};
std::atomic<long long> pwriteBudget{-1};

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static const auto realPwrite =
        reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(::dlsym(RTLD_NEXT, "pwrite"));
    const long long budget = pwriteBudget;
    if (budget >= 0 && pwriteBytes + (long long)size > budget) {
        const auto fits = size_t(budget - pwriteBytes);
        if (fits > 0)
            realPwrite(fd, data, fits, offset);
        ::_exit(0);
    }
    const ssize_t written = realPwrite(fd, data, size, offset);
    if (written > 0)
        pwriteBytes += written;
    return written;
}

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

// A version-1 disk of 1 MiB made by the previous version of the store, as "OFFSET HEX" lines of
// its non-zero blocks: Users/ann/Desktop/note.txt ("written by version 1\n", modified at
// 1700000000), Users/ann/empty, Users/ann/link -> Desktop/note.txt, Users/ann/Downloads and
// Applications/Tool.app/run (0755).
constexpr const char* version1Disk =
    "0 "
    "504b564d424f4f547070707070707070707070707070707070707070707070707070707070707070707070707070707070707070"
    "70707070707070707070707070707070707070707070707070707070707070707070707070707070707070707070707070707070"
    "70707070\n"
    "1036288 "
    "64000001ed00000000000000000000000c4170706c69636174696f6e73000000000000000064000001ed00000000000000000000"
    "00154170706c69636174696f6e732f546f6f6c2e617070000000000000000066000001ed000000006b20ad6c000000194170706c"
    "69636174696f6e732f546f6f6c2e6170702f72756e000000000000001423212f62696e2f73680a6563686f20746f6f6c0a640000"
    "01ed0000000000000000000000055573657273000000000000000064000001ed00000000000000000000000955736572732f616e"
    "6e000000000000000064000001ed00000000000000000000001155736572732f616e6e2f4465736b746f70000000000000000066"
    "000001a4000000006553f1000000001a55736572732f616e6e2f4465736b746f702f6e6f74652e74787400000000000000157772"
    "697474656e2062792076657273696f6e20310a66000001a4000000006b20ad6c0000000f55736572732f616e6e2f656d70747900"
    "000000000000006c000001ff00000000000000000000000e55736572732f616e6e2f6c696e6b00000000000000104465736b746f"
    "702f6e6f74652e74787464000001ed00000000000000000000001355736572732f616e6e2f446f776e6c6f616473\n"
    "1040384 "
    "504b564d5452454500000001000000000000000100000000000fd00000000000000001d6742128395b2c7346db4079ca2300e76c"
    "e1d0984275584915158fb2c61fa37b793f2696ee8f43e7e1186ba06d6e5099ccbf5ab3d7886452642d985906cd15f80a\n";

// What a folder holds, as a guest sees it: each path with its kind, contents and permissions.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string description = std::to_string(int(status.permissions()));
        if (fs::is_symlink(status)) {
            description += " -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            description += " = " + bytes.str();
        }
        entries[it->path().lexically_relative(root).string()] = description;
    }
    return entries;
}

void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

class GuestDiskStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    fs::path path(const std::string& name) const { return fs::path(m_folder.path().toStdString()) / name; }

    // A sparse disk that starts with a recognisable payload.
    fs::path makeDisk(std::uint64_t size) {
        const fs::path disk = path("disk.img");
        std::ofstream(disk, std::ios::binary) << m_payload;
        fs::resize_file(disk, size);
        return disk;
    }

    std::string payloadOf(const fs::path& disk) const {
        std::ifstream in(disk, std::ios::binary);
        std::string bytes(m_payload.size(), '\0');
        in.read(bytes.data(), std::streamsize(bytes.size()));
        return bytes;
    }

    // A fresh, empty folder to restore into.
    fs::path emptyFolder() {
        const fs::path folder = path("restored-" + std::to_string(m_restores++));
        fs::create_directories(folder);
        return folder;
    }

    QTemporaryDir m_folder;
    std::string m_payload = std::string("PKVMBOOT") + std::string(100000, 'p');
    int m_restores = 0;
};

TEST_F(GuestDiskStoreTest, WhatACommitWroteComesBackAndTheLatestWins) {
    const fs::path disk = makeDisk(4 << 20);
    GuestDiskStore store(disk);
    const fs::path empty = emptyFolder();
    store.restore(empty);
    EXPECT_TRUE(fs::is_empty(empty)) << "A freshly installed disk holds no files.";

    const fs::path root = path("root");
    writeFile(root / "Users/u/Desktop/note.txt", "first");
    writeFile(root / "Users/u/empty", "");
    writeFile(root / "Applications/Tool.app/run", "#!/bin/sh\n");
    fs::permissions(root / "Applications/Tool.app/run", fs::perms::owner_all);
    fs::create_symlink("../Desktop/note.txt", root / "Users/u/link");
    fs::create_directories(root / "Users/u/Downloads");
    // Sizes that grow and shrink, so that trees land above, below and at the bottom of each other.
    const std::vector<std::size_t> sizes = {10, 600000, 20, 900000, 5, 300000, 700000};
    for (std::size_t round = 0; round < sizes.size(); ++round) {
        SCOPED_TRACE(round);
        writeFile(root / "Users/u/Desktop/note.txt", std::string(sizes[round], char('a' + round)));
        store.commit(root);
        const fs::path restored = emptyFolder();
        store.restore(restored);
        EXPECT_EQ(listing(restored), listing(root));
    }
    EXPECT_EQ(payloadOf(disk), m_payload);
    EXPECT_EQ(fs::file_size(disk), 4u << 20);
}

// Flips the first occurrence of `text` in the disk, at or after `from`.
void damage(const fs::path& disk, const std::string& text, std::uint64_t from = 0) {
    std::ifstream in(disk, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.find(text, from);
    ASSERT_NE(at, std::string::npos) << text;
    std::fstream file(disk, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(at));
    file.put(char(bytes[at] ^ 0x20));
}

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

// What a checkOut into an empty folder says, run in a child whose memory is bounded (but in a
// sanitized build, whose shadow memory no bound leaves room for), so that a disk believed makes
// the child fail rather than the machine.
std::string checkOutInBoundedChild(const fs::path& disk, const fs::path& root,
                                   const GuestDiskBounds& bounds = {}) {
    int pipe[2];
    if (::pipe(pipe) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string said;
        if (!builtWithAddressSanitizer) {
            std::ifstream statm("/proc/self/statm");
            std::uint64_t pages = 0;
            statm >> pages;
            const rlim_t bytes = pages * std::uint64_t(::sysconf(_SC_PAGESIZE)) + (512u << 20);
            const rlimit memory{bytes, bytes};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        try {
            GuestDiskStore(disk, bounds).checkOut(root);
            said = "taken";
        } catch (const VirtError& error) {
            said = error.message();
        } catch (const std::exception& error) {
            said = std::string("failed: ") + error.what();
        }
        const bool written = ::write(pipe[1], said.data(), said.size()) == ssize_t(said.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof(buffer))) > 0;)
        said.append(buffer, std::size_t(got));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said.empty() ? "the child ended with status " + std::to_string(status) : said;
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
         [](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDWR);
             GuestDiskSlot slot;
             slot.version = 2;
             slot.generation = 1;
             slot.offset = file.floor();
             slot.length = std::uint64_t(16) << 30;
             file.switchTo(slot, std::nullopt);
         }},
        {"a slot naming an index of 768 MiB where the disk holds no data", std::uint64_t(4) << 30,
         [](const fs::path& disk) {
             const GuestDiskStoreFile file(disk, O_RDWR);
             GuestDiskSlot slot;
             slot.version = 2;
             slot.generation = 1;
             slot.offset = file.floor();
             slot.length = std::uint64_t(768) << 20;
             file.switchTo(slot, std::nullopt);
         }},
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

// A commit that would pass the last generation fails and leaves the current state whole, rather
// than write one the disk never takes for current and give back the current state's blocks. (The
// checkOut takes the one before last, recording the copied files' stamps.)
TEST_F(GuestDiskStoreTest, ACommitAtTheLastGenerationFailsAndKeepsTheCurrentState) {
    const fs::path disk = makeDisk(4 << 20);
    testing::GuestDiskState(2)
        .generation(GuestDiskStoreFile::lastGeneration - 1)
        .folder("Users")
        .file("Users/a.txt", "before")
        .writeTo(disk);
    const fs::path root = path("root");
    GuestDiskStore store(disk);
    store.checkOut(root);
    ASSERT_EQ(GuestDiskStoreFile(disk, O_RDONLY).current()->first.generation,
              GuestDiskStoreFile::lastGeneration);
    const auto committed = listing(root);
    writeFile(root / "Users/a.txt", "after");
    writeFile(root / "Users/b.txt", "new");
    try {
        store.commit(root);
        ADD_FAILURE() << "A commit past the last generation was taken.";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.message(), "The guest's files in the disk image '" + disk.string() +
                                       "' cannot be written: the disk has taken all the changes it can.");
    }
    const fs::path peek = emptyFolder();
    GuestDiskStore(disk).restore(peek);
    EXPECT_EQ(listing(peek), committed);
    EXPECT_EQ(payloadOf(disk), m_payload);
}

// An entry of the working copy reached through a chain of `levels` folders named `chainName`
// under "deep" (none: the entry is `name` itself, relative to the folder), never through a link.
const std::string chainName(200, 'd');

std::optional<std::string> contentsAt(const fs::path& folder, int levels, const std::string& name) {
    UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level < levels; ++level)
        at = UniqueFd(::openat(at.get(), level == 0 ? "deep" : chainName.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at && levels > 0)
        at = UniqueFd(::openat(at.get(), chainName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link: its target.
    std::string target(8192, '\0');
    const ssize_t length = at ? ::readlinkat(at.get(), name.c_str(), target.data(), target.size()) : -1;
    if (length >= 0)
        return target.substr(0, std::size_t(length));
    const UniqueFd file(at ? ::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    if (!file)
        return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof(buffer))) > 0;)
        bytes.append(buffer, std::size_t(got));
    return bytes;
}

bool writeAt(const fs::path& folder, int levels, const std::string& name, const std::string& contents,
             bool link) {
    UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level <= levels && levels > 0; ++level) {
        const char* step = level == 0 ? "deep" : chainName.c_str();
        ::mkdirat(at.get(), step, 0755);
        at = UniqueFd(::openat(at.get(), step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const std::string::size_type slash = name.find('/');
    if (at && slash != std::string::npos) {
        ::mkdirat(at.get(), name.substr(0, slash).c_str(), 0755);
        at = UniqueFd(::openat(at.get(), name.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    if (link)
        return at && ::symlinkat(contents.c_str(), at.get(), leaf.c_str()) == 0;
    const UniqueFd file(at ? ::openat(at.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                           : -1);
    return file && ::write(file.get(), contents.data(), contents.size()) == ssize_t(contents.size());
}

// What no reader takes is never written: an entry past a bound (a path or a link's target longer
// than any kept, one entry or one index byte past the count, a disk that has taken all the
// changes it can) stays out of the commit, which stores the rest, and stays in the working copy
// through the next start; the record beside the disk says so. Every other file comes back whole
// from the disk, and starts over the kept working copy and into an empty one both work.
TEST_F(GuestDiskStoreTest, ACommitThatWouldWriteWhatNoReaderTakesStoresTheRestAndKeepsIt) {
    struct Planted {
        int levels;  // of the chain of 200-byte names it lies in, 0 for none
        std::string name;
        bool stored;
        // A link to this target rather than a file.
        std::string target = {};
        // A file of this many bytes rather than its name's.
        std::size_t bytes = 0;
        std::string contents() const {
            return !target.empty() ? target : bytes > 0 ? std::string(bytes, 'x') : "planted " + name;
        }
    };
    struct Case {
        const char* name;
        GuestDiskBounds bounds;
        std::vector<Planted> planted;
        // The reason the sentence gives, when anything is left out.
        const char* reason = "";
        // The disk's state before the guest's first commit.
        std::function<void(const fs::path& disk)> plant = {};
        // What the commit of the planted entries says, when it fails.
        std::string failure = {};
    };
    // "deep/", 20 folders of 200 bytes and their slashes: 4,025 bytes, then the file's name.
    const auto deepFile = [](std::size_t pathLength, bool stored) {
        return Planted{20, std::string(pathLength - 5 - 20 * 201, 'f'), stored};
    };
    std::vector<Planted> manyFiles;
    for (int i = 0; i < 10; ++i)
        manyFiles.push_back({0, "new/f" + std::to_string(i), i < 9});
    const Case cases[] = {
        {"a path of 4,094 bytes", {}, {deepFile(4094, true)}},
        {"a path of 4,095 bytes, the longest kept", {}, {deepFile(4095, true)}},
        {"a path of 4,096 bytes", {}, {deepFile(4096, false)}, "paths longer than the disk keeps"},
        {"a path of 4,097 bytes", {}, {deepFile(4097, false)}, "paths longer than the disk keeps"},
        // Linux keeps no longer link target; a disk holding one is read without it (below).
        {"a link to a target of 4,095 bytes, the longest kept",
         {},
         {{0, "new/link", true, std::string(guestPathLimit, 't')}}},
        {"21 folders of 200-byte names, 4,221 bytes of path and more",
         {},
         {{21, "f", false}},
         "paths longer than the disk keeps"},
        // The guest's other files take 6 items: "other", "other/a.txt" and its extent, "other/sub",
        // "other/sub/b.txt" and its extent; "new" takes one more, and each file two.
        {"one entry past the count",
         {6 + 1 + 2 * 9, guestDiskIndexLimit},
         manyFiles,
         "the guest holds more files than the disk can list"},
        // What holding the index takes counts too: a start with the machine's memory would refuse
        // it. The other files take four entries, two extents and 40 bytes of path, "new" one
        // entry and 3 bytes, each file one entry, an extent and 6 bytes.
        {"one entry past what the machine's memory holds",
         {guestDiskIndexItemLimit, guestDiskIndexLimit,
          guestDiskIndexMemory({4 + 1 + 9, 2 + 9, 40 + 3 + 9 * 6})},
         manyFiles,
         "the guest holds more files than the disk can list"},
        // The other files take 260 bytes of index, "new" 12, "new/short" 110, each of the others
        // about 355: the last would take it past 1,700.
        {"an entry that would take the index past its length",
         {guestDiskIndexItemLimit, 1700},
         {{0, "new/short", true},
          {0, "new/" + std::string(250, 'l'), true},
          {0, "new/x" + std::string(250, 'l'), true},
          {0, "new/y" + std::string(250, 'l'), true},
          {0, "new/z" + std::string(250, 'l'), false}},
         "the guest holds more files than the disk can list"},
        // The disk's region holds 8 MiB less two slots.
        {"a file larger than the room the disk has left",
         {},
         {{0, "new/big", false, {}, 9 << 20}, {0, "new/small", true}},
         "the disk is full"},
        {"a disk that has taken all the changes it can",
         {},
         {{0, "new/f", false}},
         "the disk has taken all the changes it can",
         [](const fs::path& disk) {
             testing::GuestDiskState(2).generation(GuestDiskStoreFile::lastGeneration - 1).writeTo(disk);
         },
         "cannot be written: the disk has taken all the changes it can."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(16 << 20);
        if (c.plant)
            c.plant(disk);
        const fs::path root = emptyFolder();
        writeFile(root / "other/a.txt", "a");
        writeFile(root / "other/sub/b.txt", "b");
        GuestDiskStore store(disk, c.bounds);
        store.commit(root);
        const auto others = listing(root / "other");
        for (const Planted& planted : c.planted)
            ASSERT_TRUE(
                writeAt(root, planted.levels, planted.name, planted.contents(), !planted.target.empty()));
        try {
            store.commit(root);
            EXPECT_EQ(c.failure, "");
        } catch (const VirtError& error) {
            EXPECT_EQ(error.message(),
                      "The guest's files in the disk image '" + disk.string() + "' " + c.failure);
        }
        // Into an empty working copy: what was stored, whole.
        const fs::path peek = emptyFolder();
        GuestDiskStore(disk, c.bounds).checkOut(peek);
        EXPECT_EQ(listing(peek / "other"), others);
        // Over the kept working copy: nothing lost.
        GuestDiskStore(disk, c.bounds).checkOut(root);
        EXPECT_EQ(listing(root / "other"), others);
        bool allStored = true;
        for (const Planted& planted : c.planted) {
            SCOPED_TRACE(planted.name.substr(0, 20) + " (" + std::to_string(planted.name.size()) + " bytes)");
            EXPECT_EQ(contentsAt(root, planted.levels, planted.name), planted.contents());
            EXPECT_EQ(contentsAt(peek, planted.levels, planted.name),
                      planted.stored ? std::optional(planted.contents()) : std::nullopt);
            allStored = allStored && planted.stored;
        }
        const auto sentence = guestDiskUnstoredSentence(disk);
        if (allStored) {
            EXPECT_EQ(sentence, std::nullopt);
        } else {
            ASSERT_TRUE(sentence);
            EXPECT_NE(sentence->find(std::string("(") + c.reason + ")"), std::string::npos) << *sentence;
        }
        // A further start of a store of the default bounds takes the disk as it is.
        EXPECT_NO_THROW(GuestDiskStore(disk).restore(emptyFolder()));
        pelko::testing::cutFolderChain(root / "deep", chainName);
        pelko::testing::cutFolderChain(peek / "deep", chainName);
    }
}

void waitPastChangeTimes(const fs::path& root);

// A guest past a bound goes on: its later changes are stored, what did not fit is tried again at
// each commit, kept by every start meanwhile, and stored once there is room, and then the record
// is gone.
TEST_F(GuestDiskStoreTest, AGuestPastABoundKeepsCommittingAndCatchesUpWhenThereIsRoom) {
    struct Case {
        const char* name;
        GuestDiskBounds bounds;
        std::uint64_t diskSize;
        // Of each of the five new files; 0 for their number's.
        std::size_t bytes;
        GuestDiskUnstoredReason reason;
        const char* said;
    };
    const Case cases[] = {
        // "a.txt" and its extent, "new", then five files of two items each: the fifth is left out.
        {"one entry past the count",
         {2 + 1 + 2 * 4, guestDiskIndexLimit},
         16 << 20,
         0,
         GuestDiskUnstoredReason::tooMany,
         "the guest holds more files than the disk can list"},
        // "a.txt", "new" and four files of 6 bytes of path: the memory for those and not a fifth.
        {"one entry past what the machine's memory holds",
         {guestDiskIndexItemLimit, guestDiskIndexLimit,
          guestDiskIndexMemory({1 + 1 + 4, 1 + 4, 5 + 3 + 4 * 6})},
         16 << 20,
         0,
         GuestDiskUnstoredReason::tooMany,
         "the guest holds more files than the disk can list"},
        // The region holds 2 MiB less two slots: four files of 450 KiB and not a fifth.
        {"a disk with room for four of the five",
         {},
         4 << 20,
         450 << 10,
         GuestDiskUnstoredReason::diskFull,
         "the disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(c.diskSize);
        GuestDiskStore store(disk, c.bounds);
        const fs::path root = emptyFolder();
        writeFile(root / "a.txt", "before");
        store.commit(root);
        for (int i = 0; i < 5; ++i)
            writeFile(root / "new" / ("f" + std::to_string(i)),
                      c.bytes > 0 ? std::string(c.bytes, char('0' + i)) : std::to_string(i));
        // Stamps to trust: the start below, which commits the kept working copy whole, then finds
        // the stored files unchanged rather than storing them again on a disk with no room.
        waitPastChangeTimes(root);
        store.commit(root, {"new"});
        const std::vector<GuestDiskUnstoredEntry> leftOut{{"new/f4", c.reason}};
        EXPECT_EQ(readGuestDiskUnstored(disk), leftOut);
        const auto sentence = guestDiskUnstoredSentence(disk);
        ASSERT_TRUE(sentence);
        EXPECT_NE(sentence->find(std::string("(") + c.said + "): 'new/f4', kept in"), std::string::npos)
            << *sentence;

        // A later edit is stored; what is left out stays recorded, and a start keeps it.
        writeFile(root / "a.txt", "after");
        store.commit(root, {"a.txt"});
        EXPECT_EQ(readGuestDiskUnstored(disk), leftOut);
        const fs::path peek = emptyFolder();
        store.restore(peek);
        EXPECT_EQ(listing(peek)["a.txt"], "420 = after");
        EXPECT_FALSE(fs::exists(peek / "new/f4"));
        const auto kept = listing(root);
        GuestDiskStore(disk, c.bounds).checkOut(root);
        EXPECT_EQ(listing(root), kept);

        // Room made: the next commit of anything stores what waited, and the record goes.
        fs::remove(root / "new/f0");
        store.commit(root, {"new/f0"});
        EXPECT_EQ(readGuestDiskUnstored(disk), std::vector<GuestDiskUnstoredEntry>{});
        EXPECT_FALSE(fs::exists(guestDiskUnstoredRecord(disk)));
        EXPECT_EQ(guestDiskUnstoredSentence(disk), std::nullopt);
        const fs::path again = emptyFolder();
        store.restore(again);
        EXPECT_EQ(listing(again), listing(root));
        fs::remove(disk);
    }
}

// A record that cannot be read tells nothing of what was left out: the next commit looks at the
// whole working copy and writes the record anew, so the next start keeps what it names.
TEST_F(GuestDiskStoreTest, ARecordThatCannotBeReadIsWrittenAnewFromTheWholeWorkingCopy) {
    const fs::path disk = makeDisk(16 << 20);
    // "a.txt" and its extent, "new", "new/f0" and its extent: "new/f1" is left out.
    GuestDiskStore store(disk, {2 + 1 + 2, guestDiskIndexLimit});
    const fs::path root = path("root");
    writeFile(root / "a.txt", "a");
    writeFile(root / "new/f0", "0");
    writeFile(root / "new/f1", "1");
    store.commit(root);
    const std::vector<GuestDiskUnstoredEntry> leftOut{{"new/f1", GuestDiskUnstoredReason::tooMany}};
    ASSERT_EQ(readGuestDiskUnstored(disk), leftOut);
    std::ofstream(guestDiskUnstoredRecord(disk)) << "damaged";
    store.commit(root, {});
    EXPECT_EQ(readGuestDiskUnstored(disk), leftOut);
    const auto before = listing(root);
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(listing(root), before);
}

// A disk an earlier version wrote with a path or a link target longer than any kept opens with
// that entry (and what is under it) left out, never refused whole; the next commit writes a state
// without it and gives its blocks back.
TEST_F(GuestDiskStoreTest, ADiskHoldingWhatNoReaderTakesOpensWithoutIt) {
    const std::string tooLong(guestPathLimit + 1, 'a');
    struct Case {
        const char* name;
        std::function<void(testing::GuestDiskState&)> plant;
    };
    const Case cases[] = {
        {"a folder whose path is longer than any kept, with a file in it",
         [&](testing::GuestDiskState& state) {
             state.folder("Users/" + tooLong).file("Users/" + tooLong + "/f", std::string(10000, 'x'));
         }},
        {"a file whose path is longer than any kept",
         [&](testing::GuestDiskState& state) { state.file("Users/" + tooLong, std::string(10000, 'x')); }},
        {"a link whose target is longer than any kept",
         [&](testing::GuestDiskState& state) { state.link("Users/link", tooLong); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(4 << 20);
        testing::GuestDiskState state(2);
        state.folder("Users").file("Users/kept.txt", "kept");
        c.plant(state);
        state.file("Users/later.txt", "later").writeTo(disk);
        const fs::path root = emptyFolder();
        GuestDiskStore store(disk);
        store.checkOut(root);
        EXPECT_EQ(listing(root), (std::map<std::string, std::string>{{"Users", "493"},
                                                                     {"Users/kept.txt", "420 = kept"},
                                                                     {"Users/later.txt", "420 = later"}}));
        writeFile(root / "Users/new.txt", "new");
        store.commit(root);
        const fs::path peek = emptyFolder();
        GuestDiskStore(disk).restore(peek);
        EXPECT_EQ(listing(peek), listing(root));
        fs::remove(disk);
    }
}

// A record beside the disk is the bundle's, of anyone's making: it keeps in the working copy
// only what the disk does not hold there as another kind of entry, never leads a start outside
// the working copy, and never makes it fail. One that names a path leading out tells nothing
// sure: the start then removes nothing the disk lacks, and still reaches nothing outside.
TEST_F(GuestDiskStoreTest, ARecordOfSomeoneElsesMakingNeverLeadsAStartOutsideNorFailsIt) {
    struct Case {
        const char* name;
        const char* record;
        bool linkKept;
    };
    const Case cases[] = {
        {"paths of the working copy, one under a link",
         R"({"entries":[{"path":"x","reason":"tooMany"},{"path":"y/secret","reason":"tooMany"},)"
         R"({"path":"kept","reason":"tooMany"}]})",
         false},
        {"a path that leads out",
         R"({"entries":[{"path":"x","reason":"tooMany"},{"path":"../outside/secret","reason":"tooMany"},)"
         R"({"path":"kept","reason":"tooMany"}]})",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(4 << 20);
        testing::GuestDiskState(2).folder("x").file("x/f", "from the disk").writeTo(disk);
        const fs::path outside = path("outside");
        writeFile(outside / "secret", "secret");
        const fs::path root = emptyFolder();
        fs::create_directory_symlink(outside, root / "x");
        fs::create_directory_symlink(outside, root / "y");
        writeFile(root / "kept", "the guest's");
        std::ofstream(guestDiskUnstoredRecord(disk)) << c.record;
        GuestDiskStore(disk).checkOut(root);
        std::map<std::string, std::string> expected{
            {"kept", "420 = the guest's"}, {"x", "493"}, {"x/f", "420 = from the disk"}};
        if (c.linkKept)
            expected["y"] = "511 -> " + outside.string();
        EXPECT_EQ(listing(root), expected);
        EXPECT_EQ(listing(outside), (std::map<std::string, std::string>{{"secret", "420 = secret"}}));
        fs::remove(disk);
        fs::remove(guestDiskUnstoredRecord(disk));
    }
}

// A folder of the working copy that a start cannot list (another user's) is not taken for empty:
// the start fails naming it, where it left there what the disk lacks and said nothing.
TEST_F(GuestDiskStoreTest, AStartThatCannotListAFolderOfTheWorkingCopyFailsNamingIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another user in the working copy takes root to make";
    const fs::path disk = makeDisk(4 << 20);
    const fs::path root = path("root");
    fs::create_directories(root / "Shared");
    fs::permissions(root / "Shared", fs::perms::owner_all);
    GuestDiskStore(disk).commit(root);
    writeFile(root / "Shared/stray", "what the disk lacks");
    // Everything but that folder is handed to the user the start runs as.
    constexpr uid_t nobody = 65534;
    fs::create_directories(path("handed"));
    for (const fs::path& entry : {path(""), disk, root})
        ASSERT_EQ(::lchown(entry.c_str(), nobody, nobody), 0) << entry;
    const std::string findings = pelko::testing::runUnprivileged(path("handed"), [&]() -> std::string {
        try {
            GuestDiskStore(disk).restore(root);
            return "The start went through.";
        } catch (const VirtError& error) {
            return error.message();
        }
    });
    EXPECT_NE(findings.find("'" + (root / "Shared").string() + "': " + std::strerror(EACCES)),
              std::string::npos)
        << findings;
    EXPECT_TRUE(fs::exists(root / "Shared/stray"));
}

// A file the disk has no room for stays out of the commit, which stores the rest; the previous
// state stays whole until then, and the file stays in the working copy through the next start.
TEST_F(GuestDiskStoreTest, AFullDiskStoresWhatFitsAndKeepsTheRest) {
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    // The region of a 1 MiB disk holds 126 blocks; the first commit takes two, a file and the
    // index.
    const Case cases[] = {
        {"a file larger than the room left", 600000},
        {"a file that fits only where the next index would go", 124 * 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(1 << 20);
        GuestDiskStore store(disk);
        const fs::path root = emptyFolder();
        writeFile(root / "small.txt", "kept");
        store.commit(root);
        writeFile(root / "big.bin", std::string(c.bytes, 'x'));
        writeFile(root / "later.txt", "stored");
        EXPECT_NO_THROW(store.commit(root));
        const fs::path restored = emptyFolder();
        store.restore(restored);
        EXPECT_EQ(listing(restored), (std::map<std::string, std::string>{{"later.txt", "420 = stored"},
                                                                         {"small.txt", "420 = kept"}}));
        EXPECT_EQ(readGuestDiskUnstored(disk),
                  (std::vector<GuestDiskUnstoredEntry>{{"big.bin", GuestDiskUnstoredReason::diskFull}}));
        const auto kept = listing(root);
        GuestDiskStore(disk).checkOut(root);
        EXPECT_EQ(listing(root), kept);
        EXPECT_EQ(payloadOf(disk), m_payload);
        fs::remove(disk);
        fs::remove(guestDiskUnstoredRecord(disk));
    }
}

// The disk holds only folders, files and links: a FIFO, a socket or a device the guest made, also
// in the place of an entry the disk held, is named beside the disk (the stop says so), the disk no
// longer holds what stood there, and a start that brings the working copy to the disk keeps it.
TEST_F(GuestDiskStoreTest, WhatTheDiskCannotHoldIsNamedAndKept) {
    struct Row {
        const char* name;
        // What the disk held at "odd" before (nothing, or a file, folder or link made there).
        std::function<void(const fs::path&)> before;
        // Makes the entry the disk cannot hold at the path; false when this host does not allow it.
        std::function<bool(const fs::path&)> make;
        mode_t kind;
    };
    const auto fifo = [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; };
    const auto socketFile = [](const fs::path& at) {
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!fd || at.native().size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, at.c_str(), at.native().size() + 1);
        return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    };
    const auto device = [](const fs::path& at) {
        return ::mknod(at.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0;
    };
    const auto nothing = [](const fs::path&) {};
    const Row rows[] = {
        {"a FIFO where the disk held nothing", nothing, fifo, S_IFIFO},
        {"a FIFO in place of a file", [](const fs::path& at) { writeFile(at, "the old file"); }, fifo,
         S_IFIFO},
        {"a socket in place of a folder", [](const fs::path& at) { writeFile(at / "inside.txt", "inside"); },
         socketFile, S_IFSOCK},
        {"a device in place of a link", [](const fs::path& at) { fs::create_symlink("kept.txt", at); },
         device, S_IFCHR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = makeDisk(1 << 20);
        GuestDiskStore store(disk);
        const fs::path root = emptyFolder();
        writeFile(root / "kept.txt", "kept");
        row.before(root / "odd");
        store.commit(root);
        fs::remove_all(root / "odd");
        if (!row.make(root / "odd")) {
            std::cout << "This host makes no such entry: " << std::strerror(errno) << '\n';
            continue;
        }
        const auto guest = listing(root);
        EXPECT_NO_THROW(store.commit(root));
        fs::path restored = emptyFolder();
        store.restore(restored);
        EXPECT_EQ(listing(restored), (std::map<std::string, std::string>{{"kept.txt", "420 = kept"}}));
        EXPECT_EQ(readGuestDiskUnstored(disk),
                  (std::vector<GuestDiskUnstoredEntry>{{"odd", GuestDiskUnstoredReason::notStorable}}));
        const auto sentence = guestDiskUnstoredSentence(disk);
        ASSERT_TRUE(sentence) << "the stop would say every file was stored";
        EXPECT_NE(sentence->find("(they are neither files, folders nor links): 'odd'"), std::string::npos)
            << *sentence;
        // A start that brings the working copy to the disk keeps what the record names.
        store.restore(root);
        EXPECT_EQ(listing(root), guest);
        struct stat status {};
        ASSERT_EQ(::lstat((root / "odd").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IFMT, row.kind);
        // Once the guest removes it, nothing is left out.
        fs::remove(root / "odd");
        store.commit(root);
        EXPECT_EQ(guestDiskUnstoredSentence(disk), std::nullopt);
        fs::remove(disk);
    }
}

// A link whose target cannot be read is left out as any entry that cannot be read: named beside
// the disk, which keeps what it held there, and kept by a start until a commit reads it.
TEST_F(GuestDiskStoreTest, ALinkWhoseTargetCannotBeReadIsNamedAndTheDiskKeepsItsOwn) {
    struct Row {
        const char* name;
        int error;
        bool heldBefore;  // the disk held the link with another target
    };
    const Row rows[] = {
        {"a new link, no permission", EACCES, false},
        {"a changed link, an input/output error", EIO, true},
        {"a changed link, no memory", ENOMEM, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = makeDisk(1 << 20);
        bool failing = false;
        GuestDiskStore store(disk, {}, std::nullopt, [&](GuestDiskCall call) {
            return failing && call == GuestDiskCall::link ? row.error : 0;
        });
        const fs::path root = emptyFolder();
        writeFile(root / "kept.txt", "kept");
        if (row.heldBefore)
            fs::create_symlink("old", root / "link");
        store.commit(root);
        const auto before = listing(root);
        fs::remove(root / "link");
        fs::create_symlink("new", root / "link");
        const auto guest = listing(root);
        failing = true;
        EXPECT_NO_THROW(store.commit(root));
        failing = false;
        fs::path restored = emptyFolder();
        store.restore(restored);
        EXPECT_EQ(listing(restored), before);
        EXPECT_EQ(readGuestDiskUnstored(disk),
                  (std::vector<GuestDiskUnstoredEntry>{{"link", GuestDiskUnstoredReason::notRead}}));
        const auto sentence = guestDiskUnstoredSentence(disk);
        ASSERT_TRUE(sentence) << "the stop would say every file was stored";
        EXPECT_NE(sentence->find("(they could not be read): 'link'"), std::string::npos) << *sentence;
        store.restore(root);
        EXPECT_EQ(listing(root), guest);
        // Read again, it is stored.
        store.commit(root);
        restored = emptyFolder();
        store.restore(restored);
        EXPECT_EQ(listing(restored), guest);
        EXPECT_EQ(guestDiskUnstoredSentence(disk), std::nullopt);
        fs::remove(disk);
    }
}

// A commit that fails keeps naming what the disk left out before only while the working copy holds
// it, looked at where it stands, never through a link: the stop never names as kept what the
// guest removed.
TEST_F(GuestDiskStoreTest, AFailedCommitNamesOnlyWhatTheWorkingCopyStillHolds) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& outside)> change;
        bool stillNamed;
    };
    const Row rows[] = {
        {"the entry left out is still there", [](const fs::path&, const fs::path&) {}, true},
        {"the entry left out was removed",
         [](const fs::path& root, const fs::path&) { fs::remove(root / "dir/big.bin"); }, false},
        {"its folder was removed",
         [](const fs::path& root, const fs::path&) { fs::remove_all(root / "dir"); }, false},
        {"its folder was swapped for a link to a folder holding the same name",
         [](const fs::path& root, const fs::path& outside) {
             fs::rename(root / "dir", outside);
             fs::create_symlink(outside, root / "dir");
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = makeDisk(1 << 20);
        bool failing = false;
        GuestDiskStore store(disk, {}, std::nullopt, [&](GuestDiskCall call) {
            return failing && call == GuestDiskCall::slot ? EIO : 0;
        });
        const fs::path root = emptyFolder();
        writeFile(root / "small.txt", "kept");
        writeFile(root / "dir/big.bin", std::string(600000, 'x'));
        store.commit(root);
        ASSERT_EQ(readGuestDiskUnstored(disk),
                  (std::vector<GuestDiskUnstoredEntry>{{"dir/big.bin", GuestDiskUnstoredReason::diskFull}}));
        const fs::path outside = emptyFolder();
        fs::remove(outside);
        row.change(root, outside);
        writeFile(root / "new.txt", "new");
        failing = true;
        EXPECT_THROW(store.commit(root, {"new.txt"}), VirtError);
        failing = false;
        std::vector<GuestDiskUnstoredEntry> named{{"new.txt", GuestDiskUnstoredReason::notWritten}};
        if (row.stillNamed)
            named.insert(named.begin(), {"dir/big.bin", GuestDiskUnstoredReason::diskFull});
        EXPECT_EQ(readGuestDiskUnstored(disk), named);
        fs::remove(disk);
        fs::remove(guestDiskUnstoredRecord(disk));
    }
}

// A commit that finds no run of free blocks for its index fails, and the record still names what
// the disk lacks beside what the commit would have changed: the stop says so.
TEST_F(GuestDiskStoreTest, ACommitWithNoRunForItsIndexKeepsNamingWhatTheDiskLacks) {
    // A 1 MiB disk holds 126 blocks. An empty file of a 240-byte name takes 325 bytes of the index:
    // 377 of them and "x.txt" take 30 blocks, and the table of the index's segments one more; 14
    // more and "d1" take 32 and the table.
    const fs::path disk = makeDisk(1 << 20);
    GuestDiskStore store(disk);
    const fs::path root = emptyFolder();
    const auto name = [](int i) { return std::string(236, 'p') + std::to_string(1000 + i); };
    for (int i = 0; i < 377; ++i)
        writeFile(root / name(i), "");
    writeFile(root / "x.txt", "x");
    store.commit(root);
    // "d1" and the second index leave the first index's 31 blocks and one at the end free:
    // neither "zA" nor "zB" fits.
    for (int i = 377; i < 391; ++i)
        writeFile(root / name(i), "");
    writeFile(root / "d1", std::string(60 * 4096, 'd'));
    writeFile(root / "zA", std::string(50 * 4096, 'a'));
    writeFile(root / "zB", std::string(50 * 4096, 'b'));
    store.commit(root);
    const GuestDiskUnstoredEntry zA{"zA", GuestDiskUnstoredReason::diskFull};
    ASSERT_EQ(readGuestDiskUnstored(disk),
              (std::vector<GuestDiskUnstoredEntry>{zA, {"zB", GuestDiskUnstoredReason::diskFull}}));
    // Without "x.txt" the index still takes 32 blocks, which no free run holds.
    fs::remove(root / "x.txt");
    fs::remove(root / "zB");
    EXPECT_THROW(store.commit(root), VirtError);
    const auto named = readGuestDiskUnstored(disk);
    ASSERT_TRUE(named);
    EXPECT_NE(std::find(named->begin(), named->end(), zA), named->end());
    EXPECT_TRUE(guestDiskUnstoredSentence(disk));
}

TEST_F(GuestDiskStoreTest, AFullHostFileSystemKeepsThePreviousStateAndFreesWhatFailed) {
    // A small file system of its own, full long before the disk's region is.
    const fs::path volume = path("volume");
    fs::create_directories(volume);
    if (::geteuid() != 0 ||
        std::system(("mount -t tmpfs -o size=3m tmpfs '" + volume.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    struct Unmount {
        fs::path at;
        ~Unmount() { std::system(("umount '" + at.string() + "'").c_str()); }
    } unmount{volume};
    const fs::path disk = volume / "disk.img";
    std::ofstream(disk, std::ios::binary) << m_payload;
    fs::resize_file(disk, 64 << 20);
    GuestDiskStore store(disk);
    const fs::path root = path("root");
    writeFile(root / "small.txt", "kept");
    writeFile(root / "medium.bin", std::string(1 << 20, 'm'));
    store.commit(root);
    const auto before = listing(root);
    writeFile(root / "big.bin", std::string(4 << 20, 'b'));
    try {
        store.commit(root);
        ADD_FAILURE() << "A commit larger than the host's room was made.";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.message(), "The guest's files in the disk image '" + disk.string() +
                                       "' cannot be written: No space left on device.");
    }
    fs::path restored = emptyFolder();
    store.restore(restored);
    EXPECT_EQ(listing(restored), before);
    // What the disk could not take is named beside it and kept by a start over the working copy.
    const auto sentence = guestDiskUnstoredSentence(disk);
    ASSERT_TRUE(sentence) << "the stop would say every file was stored";
    EXPECT_NE(sentence->find("(the disk image could not be written): 'big.bin'"), std::string::npos)
        << *sentence;
    const auto withBig = listing(root);
    store.restore(root);
    EXPECT_EQ(listing(root), withBig);
    // The failed commit's blocks went back to the host: a commit that fits goes through.
    fs::remove(root / "big.bin");
    writeFile(root / "medium.bin", std::string(1 << 20, 'n'));
    store.commit(root);
    restored = emptyFolder();
    store.restore(restored);
    EXPECT_EQ(listing(restored), listing(root));
    EXPECT_EQ(guestDiskUnstoredSentence(disk), std::nullopt);
}

TEST_F(GuestDiskStoreTest, AProcessKilledWhileCommittingLeavesAWholeTree) {
    const fs::path disk = makeDisk(64 << 20);
    GuestDiskStore store(disk);
    // Two versions, large enough that a kill often lands while one is being written.
    const fs::path versions[2] = {path("a"), path("b")};
    writeFile(versions[0] / "data.bin", std::string(3 << 20, 'a'));
    writeFile(versions[1] / "data.bin", std::string(2 << 20, 'b'));
    writeFile(versions[1] / "more/extra.txt", "b");
    store.commit(versions[0]);
    const auto expected0 = listing(versions[0]);
    const auto expected1 = listing(versions[1]);

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            for (int commit = 0;; ++commit) {
                store.commit(versions[commit % 2]);
                const char done = 1;
                if (::write(pipe[1], &done, 1) != 1)
                    ::_exit(1);
            }
        }
        ::close(pipe[1]);
        // After a few whole commits, at a point that moves from round to round.
        char done;
        for (int commits = 0; commits < 1 + round % 3; ++commits)
            ASSERT_EQ(::read(pipe[0], &done, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipe[0]);
        const fs::path restored = emptyFolder();
        ASSERT_NO_THROW(store.restore(restored));
        const auto found = listing(restored);
        EXPECT_TRUE(found == expected0 || found == expected1);
        fs::remove_all(restored);
    }
    EXPECT_EQ(payloadOf(disk), m_payload);
}

// The slot of the current state: its format version and generation.
std::pair<std::uint32_t, std::uint64_t> currentSlot(const fs::path& disk) {
    std::ifstream in(disk, std::ios::binary);
    std::pair<std::uint32_t, std::uint64_t> best{0, 0};
    const auto end = fs::file_size(disk) / 4096 * 4096;
    for (std::uint64_t offset : {end - 8192, end - 4096}) {
        std::string slot(20, '\0');
        in.seekg(std::streamoff(offset));
        in.read(slot.data(), 20);
        if (slot.substr(0, 8) != "PKVMTREE")
            continue;
        std::uint64_t version = 0, generation = 0;
        for (int i = 8; i < 12; ++i)
            version = (version << 8) | std::uint8_t(slot[std::size_t(i)]);
        for (int i = 12; i < 20; ++i)
            generation = (generation << 8) | std::uint8_t(slot[std::size_t(i)]);
        if (generation > best.second)
            best = {std::uint32_t(version), generation};
    }
    return best;
}

// A commit trusts a file's change time only once the clock has moved past it, since a write in
// the same tick would leave it as it is; waits for that.
void waitPastChangeTimes(const fs::path& root) {
    timespec latest{};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        if (status.st_ctim.tv_sec > latest.tv_sec ||
            (status.st_ctim.tv_sec == latest.tv_sec && status.st_ctim.tv_nsec > latest.tv_nsec))
            latest = status.st_ctim;
    }
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > latest.tv_sec || (now.tv_sec == latest.tv_sec && now.tv_nsec > latest.tv_nsec))
            return;
        ::usleep(1000);
    }
}

std::uint64_t allocatedBytes(const fs::path& file) {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return std::uint64_t(status.st_blocks) * 512;
}

// Where to cut a commit of `total` bytes short: every `total / steps` bytes, within the slot that
// is its last write, and not at all.
std::vector<long long> cutPoints(long long total, int steps) {
    std::vector<long long> cuts;
    for (long long cut = 0; cut < total; cut += total / steps)
        cuts.push_back(cut);
    for (long long back : {100, 68, 36, 8, 1})  // within the slot, the last write
        cuts.push_back(total - back);
    cuts.push_back(total);
    return cuts;
}

// Runs `commit` on the disk `disk` in a child that ends once `cut` bytes are written.
void commitCutShortAt(const fs::path& disk, long long cut, const std::function<void(GuestDiskStore&)>& commit) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        GuestDiskStore cutShort(disk);
        pwriteBytes = 0;
        pwriteBudget = cut;
        commit(cutShort);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// On a disk with room, and on one too full for a new file, which the commit leaves out while it
// stores the rest.
TEST_F(GuestDiskStoreTest, ACommitCutShortAtAnyByteLeavesAWholeState) {
    struct Case {
        const char* name;
        // A new file of this many bytes in the next state, which the disk has no room for; 0 for none.
        std::size_t leftOutBytes;
    };
    // The region holds 8 MiB less two slots.
    const Case cases[] = {{"a disk with room", 0}, {"a disk too full for one new file", 9 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path disk = makeDisk(16 << 20);
        GuestDiskStore store(disk);
        const fs::path root = emptyFolder();
        writeFile(root / "Users/u/kept.txt", "kept");
        writeFile(root / "Users/u/changed.bin", std::string(200000, 'o'));
        writeFile(root / "Users/u/removed.txt", "removed");
        store.commit(root);
        const auto before = listing(root);
        // The next state: a changed file, a removal, a new folder, a file mostly hole (a hole larger
        // than the disk).
        writeFile(root / "Users/u/changed.bin", std::string(150000, 'n'));
        fs::remove(root / "Users/u/removed.txt");
        writeFile(root / "Users/u/new/deep.txt", "new");
        writeFile(root / "Users/u/sparse.bin", "head");
        fs::resize_file(root / "Users/u/sparse.bin", 20 << 20);
        std::ofstream(root / "Users/u/sparse.bin", std::ios::binary | std::ios::app) << "tail";
        const auto after = listing(root);
        std::vector<GuestDiskUnstoredEntry> leftOut;
        if (c.leftOutBytes > 0) {
            writeFile(root / "Users/u/big.bin", std::string(c.leftOutBytes, 'b'));
            leftOut.push_back({"Users/u/big.bin", GuestDiskUnstoredReason::diskFull});
        }

        // How many bytes the whole commit writes, measured on a copy.
        const fs::path probe = path("probe.img");
        fs::remove(probe);
        fs::copy_file(disk, probe);
        long long total = 0;
        {
            GuestDiskStore probing(probe);
            pwriteBytes = 0;
            probing.commit(root);
            total = pwriteBytes;
        }
        ASSERT_GT(total, 150000);
        int afterCount = 0;
        for (long long cut : cutPoints(total, 40)) {
            SCOPED_TRACE(cut);
            const fs::path attempt = path("attempt.img");
            fs::remove(attempt);
            fs::remove(guestDiskUnstoredRecord(attempt));
            fs::copy_file(disk, attempt);
            commitCutShortAt(attempt, cut, [&](GuestDiskStore& store) { store.commit(root); });
            const fs::path restored = emptyFolder();
            ASSERT_NO_THROW(GuestDiskStore(attempt).restore(restored));
            const auto found = listing(restored);
            EXPECT_TRUE(found == before || found == after);
            if (found == after) {
                EXPECT_EQ(readGuestDiskUnstored(attempt), leftOut);
            }
            afterCount += found == after;
            fs::remove_all(restored);
        }
        EXPECT_EQ(afterCount, 1) << "Only the whole commit makes the next state current.";
        fs::remove(disk);
    }
}

// A copy of a sparse disk that keeps its holes: it costs what the disk holds, not its size.
void copyDisk(const fs::path& from, const fs::path& to) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(in && out);
    const std::uint64_t size = fs::file_size(from);
    ASSERT_EQ(::ftruncate(out.get(), off_t(size)), 0);
    std::string bytes;
    for (std::uint64_t at = 0; const auto region = nextFileDataRegion(in.get(), at, size);) {
        bytes.resize(region->end - region->start);
        ASSERT_EQ(::pread(in.get(), bytes.data(), bytes.size(), off_t(region->start)), ssize_t(bytes.size()));
        ASSERT_EQ(::pwrite(out.get(), bytes.data(), bytes.size(), off_t(region->start)), ssize_t(bytes.size()));
        at = region->end;
    }
}

// A commit over an index of many segments writes anew only those of what changed; cut short at any
// byte, or by a host file system that runs full part-way, it leaves the state before or the one
// after, whole, and the next commit with room makes the one after.
TEST_F(GuestDiskStoreTest, ACommitOfSomeSegmentsCutShortAtAnyByteLeavesAWholeState) {
    struct Case {
        const char* name;
        // The host's file system holds this much more than the disk as it is (0: room enough); the
        // commit is then run once, to its failure.
        std::uint64_t hostRoom;
    };
    const Case cases[] = {{"a host with room, the process killed", 0},
                          {"a host file system that runs full part-way", 96 << 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<pelko::testing::SmallVolume> volume;
        fs::path folder = path("");
        if (c.hostRoom > 0) {
            volume.emplace(std::uint64_t(64) << 20);
            if (!volume->isMounted())
                GTEST_SKIP() << volume->reason();
            folder = volume->root();
        }
        const fs::path disk = folder / "segments.img";
        std::ofstream(disk, std::ios::binary) << m_payload;
        fs::resize_file(disk, 12 << 20);
        const fs::path root = path("segments-root");
        fs::remove_all(root);
        // About nine segments of empty files with long paths, and a file of bytes.
        const auto name = [](int folder, int file) {
            return "folder" + std::to_string(100 + folder) + "/" + std::string(240, 'd') + "/" +
                   std::string(240, 'e') + "/" + std::string(230, 'n') + std::to_string(1000 + file);
        };
        for (int f = 0; f < 30; ++f)
            for (int n = 0; n < 100; ++n)
                writeFile(root / name(f, n), "");
        writeFile(root / "folder103/data.bin", std::string(20000, 'o'));
        GuestDiskStore(disk).commit(root);
        const std::string before = encodeGuestDiskIndex(GuestDiskStore(disk).currentIndex());
        // Far apart in the index: an edited file, files gone, a file new.
        writeFile(root / "folder103/data.bin", std::string(30000, 'e'));
        std::set<std::string> told = {"folder103/data.bin", "folder126/new.txt"};
        for (int n = 10; n < 60; ++n) {
            fs::remove(root / name(15, n));
            told.insert(name(15, n));
        }
        writeFile(root / "folder126/new.txt", "new");
        // Stamped alike by every commit below, which compares the states' indexes byte for byte.
        waitPastChangeTimes(root);
        // The whole commit, made on a copy: what it writes and the state it makes.
        const fs::path probe = path("segments-probe.img");
        copyDisk(disk, probe);
        pwriteBytes = 0;
        GuestDiskStore(probe).commit(root, told);
        const long long total = pwriteBytes;
        const std::string after = encodeGuestDiskIndex(GuestDiskStore(probe).currentIndex());
        ASSERT_NE(after, before);
        ASSERT_LT(total, (long long)before.size() / 2) << "the commit writes only some segments";
        // The encoded index of the disk's current state, and the edited file's bytes there.
        const auto stateOf = [](const fs::path& image) {
            const auto index = GuestDiskStore(image).currentIndex();
            const auto& entry = index.at("folder103/data.bin");
            std::string bytes;
            std::ifstream in(image, std::ios::binary);
            for (const GuestDiskExtent& extent : entry.extents) {
                std::string part(extent.length, '\0');
                in.seekg(std::streamoff(extent.offset));
                in.read(part.data(), std::streamsize(part.size()));
                bytes += part;
            }
            return std::pair(encodeGuestDiskIndex(index), bytes);
        };
        const std::pair stateBefore(before, std::string(20000, 'o'));
        const std::pair stateAfter(after, std::string(30000, 'e'));

        if (c.hostRoom > 0) {
            pelko::testing::fillVolume(folder, c.hostRoom);
            EXPECT_THROW(GuestDiskStore(disk).commit(root, told), VirtError);
            EXPECT_TRUE(stateOf(disk) == stateBefore);
            fs::remove(folder / "filler");
            GuestDiskStore(disk).commit(root, told);
            EXPECT_TRUE(stateOf(disk) == stateAfter);
            EXPECT_EQ(payloadOf(disk), m_payload);
            continue;
        }
        int afterCount = 0;
        for (long long cut : cutPoints(total, 20)) {
            SCOPED_TRACE(cut);
            const fs::path attempt = path("segments-attempt.img");
            copyDisk(disk, attempt);
            commitCutShortAt(attempt, cut, [&](GuestDiskStore& store) { store.commit(root, told); });
            std::pair<std::string, std::string> found;
            ASSERT_NO_THROW(found = stateOf(attempt));
            EXPECT_TRUE(found == stateBefore || found == stateAfter);
            afterCount += found == stateAfter;
            EXPECT_EQ(payloadOf(attempt), m_payload);
        }
        EXPECT_EQ(afterCount, 1) << "Only the whole commit makes the next state current.";
    }
}

TEST_F(GuestDiskStoreTest, ACommitWritesWhatChangedAndTheDiskHoldsWhatTheGuestDoes) {
    const fs::path disk = makeDisk(64 << 20);
    GuestDiskStore store(disk);
    const fs::path root = path("root");
    writeFile(root / "big.bin", std::string(8 << 20, 'b'));
    writeFile(root / "Users/u/note.txt", "0");
    store.commit(root);
    const std::uint64_t held = allocatedBytes(disk);
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        writeFile(root / "Users/u/note.txt", std::to_string(round));
        pwriteBytes = 0;
        store.commit(root, {"Users/u/note.txt"});
        EXPECT_LT(pwriteBytes, 64 << 10) << "Only the note and the index are written.";
    }
    waitPastChangeTimes(root);
    store.commit(root);
    pwriteBytes = 0;
    store.commit(root);
    EXPECT_EQ(pwriteBytes, 0) << "Nothing changed, nothing is written.";
    // Rewriting the big file again and again: the blocks of earlier versions are given back.
    for (char fill : {'c', 'd', 'e', 'f'}) {
        writeFile(root / "big.bin", std::string(8 << 20, fill));
        store.commit(root, {"big.bin"});
    }
    EXPECT_LT(allocatedBytes(disk), held + (1 << 20));
    const fs::path restored = emptyFolder();
    store.restore(restored);
    EXPECT_EQ(listing(restored), listing(root));
}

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

TEST_F(GuestDiskStoreTest, NamedChangesFollowRenamesRemovalsAndNewFolders) {
    const fs::path disk = makeDisk(16 << 20);
    GuestDiskStore store(disk);
    const fs::path root = path("root");
    writeFile(root / "Users/u/Documents/a.txt", "a");
    writeFile(root / "Users/u/Documents/sub/b.txt", "b");
    writeFile(root / "Users/u/c.txt", "c");
    store.commit(root);
    struct Step {
        const char* name;
        std::function<void()> change;
        std::set<std::string> changed;  // what a watcher of the folder reports
    };
    const Step steps[] = {
        {"folder renamed",
         [&] { fs::rename(root / "Users/u/Documents", root / "Users/u/Papers"); },
         {"Users/u/Documents", "Users/u/Papers"}},
        {"file removed", [&] { fs::remove(root / "Users/u/c.txt"); }, {"Users/u/c.txt"}},
        {"new nested folders",
         [&] { writeFile(root / "Users/u/Papers/x/y/z.txt", "z"); },
         {"Users/u/Papers/x"}},
        // "x.txt" sorts between "x" and "x/y": the folder goes with all it held all the same.
        {"a file named as the new folder with more after it",
         [&] { writeFile(root / "Users/u/Papers/x.txt", "x"); },
         {"Users/u/Papers/x.txt"}},
        {"that folder made a file",
         [&] {
             fs::remove_all(root / "Users/u/Papers/x");
             writeFile(root / "Users/u/Papers/x", "no folder now");
         },
         {"Users/u/Papers/x"}},
        {"file replaced by a link",
         [&] {
             fs::remove(root / "Users/u/Papers/a.txt");
             fs::create_symlink("sub/b.txt", root / "Users/u/Papers/a.txt");
         },
         {"Users/u/Papers/a.txt"}},
        {"permissions",
         [&] { fs::permissions(root / "Users/u/Papers/sub/b.txt", fs::perms::owner_read); },
         {"Users/u/Papers/sub/b.txt"}},
        {"folder removed", [&] { fs::remove_all(root / "Users/u/Papers/sub"); }, {"Users/u/Papers/sub"}},
        {"unsafe names are ignored", [] {}, {"../outside", "/etc", "Users/./u", ""}},
        {"a FIFO is no part of a disk, a link loop is kept as links",
         [&] {
             ::mkfifo((root / "Users/u/pipe").c_str(), 0600);
             fs::create_symlink("loop-b", root / "Users/u/loop-a");
             fs::create_symlink("loop-a", root / "Users/u/loop-b");
         },
         {"Users/u/pipe", "Users/u/loop-a", "Users/u/loop-b"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        store.commit(root, step.changed);
        const fs::path restored = emptyFolder();
        GuestDiskStore(disk).restore(restored);
        auto expected = listing(root);
        expected.erase("Users/u/pipe");
        EXPECT_EQ(listing(restored), expected);
    }
}

TEST_F(GuestDiskStoreTest, CheckOutKeepsWhatMatchesAndMendsTheRest) {
    const fs::path disk = makeDisk(16 << 20);
    const fs::path root = path("root");
    writeFile(root / "Users/u/same.txt", "same");
    writeFile(root / "Users/u/edited.txt", "committed");
    writeFile(root / "Users/u/deleted.txt", "committed");
    waitPastChangeTimes(root);
    GuestDiskStore(disk).commit(root);
    const auto committed = listing(root);
    struct stat same {};
    ::stat((root / "Users/u/same.txt").c_str(), &same);

    // Changes the disk never got, and then a disk put in place without the working copy (a
    // revert): the start brings the working copy to the disk.
    writeFile(root / "Users/u/edited.txt", "uncommitted, same size");
    fs::remove(root / "Users/u/deleted.txt");
    writeFile(root / "Users/u/extra/new.txt", "uncommitted");
    ::mkfifo((root / "Users/u/pipe").c_str(), 0600);
    ASSERT_EQ(GuestDiskStore::forgetWorkingCopy(disk), 0);
    GuestDiskStore store(disk);
    store.checkOut(root);
    EXPECT_EQ(listing(root), committed);
    struct stat kept {};
    ::stat((root / "Users/u/same.txt").c_str(), &kept);
    EXPECT_EQ(kept.st_ino, same.st_ino);
    EXPECT_EQ(kept.st_ctim.tv_nsec, same.st_ctim.tv_nsec) << "An unchanged file is not copied again.";

    // The copied files' stamps are kept: a second start copies and writes nothing.
    const auto generation = currentSlot(disk).second;
    pwriteBytes = 0;
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(pwriteBytes, 0);
    EXPECT_EQ(currentSlot(disk).second, generation);

    // An emptied working copy (a clone's first start) is filled whole.
    fs::remove_all(root);
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(listing(root), committed);
}

// A start waits for the guest as long as its check-out moves on: every entry the check-out looks
// at, removes or makes is a step it tells, so a large working copy is told as it is worked through.
TEST_F(GuestDiskStoreTest, CheckOutTellsEachStepOfItsWork) {
    const fs::path disk = makeDisk(16 << 20);
    const fs::path root = path("root");
    constexpr int files = 20;
    for (int i = 0; i < files; ++i)
        writeFile(root / "Users/u" / ("kept-" + std::to_string(i)), "kept");
    GuestDiskStore(disk).commit(root);

    struct Row {
        const char* name;
        int strays;    // planted in the working copy, then the disk reverted without it
        bool emptied;  // the working copy gone, as a clone's first start finds it
        int leastSteps;
    };
    const std::vector<Row> rows = {
        {"stray entries are looked at and removed", 200, false, 2 * 200},
        {"an emptied working copy is filled", 0, true, files},
        {"an untouched working copy is looked at", 0, false, files},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.emptied)
            fs::remove_all(root);
        for (int i = 0; i < row.strays; ++i)
            writeFile(root / "strays" / std::to_string(i), "");
        if (row.strays > 0) {
            ASSERT_EQ(GuestDiskStore::forgetWorkingCopy(disk), 0);
        }
        auto opened = OpenFolder::open(root.parent_path())->makeFolder("root", 0700);
        ASSERT_TRUE(opened);
        int steps = 0;
        GuestDiskStore(disk).checkOut(*opened, [&steps] { ++steps; });
        EXPECT_GE(steps, row.leastSteps);
        EXPECT_FALSE(fs::exists(root / "strays"));
        EXPECT_EQ(listing(root).size(), std::size_t(files + 2));
    }
}

// The slow pieces of a start before and after bringing the folder to the disk step too: the
// index is read a window at a time (a million entries take seconds), and the commit that writes a
// disk anew visits its entries one by one. Each row's disk fails or finishes before the working
// copy is looked at, so every step counted is one of those.
TEST_F(GuestDiskStoreTest, CheckOutStepsWhileItLoadsAndWritesTheIndex) {
    // Links of long targets: an index of several mebibyte windows for a few thousand entries.
    constexpr int links = 1100;
    const std::string target(4000, 't');
    const auto longIndex = [&](testing::GuestDiskState state) {
        state.folder("l");
        for (int i = 0; i < links; ++i)
            state.link("l/" + std::to_string(10000 + i), target);
        return state;
    };
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> write;
        bool damaged;
        int leastSteps;
    };
    const std::vector<Row> rows = {
        // Its last entry repeats the one before: the whole index is read before that shows.
        {"a long index damaged at its end",
         [&](const fs::path& disk) {
             longIndex(testing::GuestDiskState(2))
                 .link("l/" + std::to_string(10000 + links - 1), "x")
                 .writeTo(disk);
         },
         true, 2 * 4},
        {"a version-1 disk written anew",
         [&](const fs::path& disk) {
             testing::GuestDiskState state(1);
             state.folder("v");
             for (int i = 0; i < 50; ++i)
                 state.file("v/" + std::to_string(i), "old");
             state.writeTo(disk);
         },
         false, 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = makeDisk(32 << 20);
        row.write(disk);
        const fs::path root = emptyFolder();
        auto opened = OpenFolder::open(root);
        ASSERT_TRUE(opened);
        int steps = 0;
        std::string failure;
        try {
            GuestDiskStore(disk).checkOut(*opened, [&steps] { ++steps; });
        } catch (const VirtError& error) {
            failure = error.message();
        }
        EXPECT_EQ(failure.find("are damaged") != std::string::npos, row.damaged) << failure;
        EXPECT_GE(steps, row.leastSteps);
        if (row.damaged) {
            EXPECT_TRUE(listing(root).empty());
        }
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

TEST_F(GuestDiskStoreTest, AVersion1DiskIsReadOnceAndWrittenAnew) {
    const fs::path disk = path("disk.img");
    {
        std::ofstream out(disk, std::ios::binary);
        std::istringstream lines(version1Disk);
        std::string offset, hex;
        while (lines >> offset >> hex) {
            out.seekp(std::streamoff(std::stoull(offset)));
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                out.put(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
    }
    fs::resize_file(disk, 1 << 20);
    ASSERT_EQ(currentSlot(disk).first, 1u);
    const std::map<std::string, std::string> expected = {
        {"Applications", "493"},
        {"Applications/Tool.app", "493"},
        {"Applications/Tool.app/run", "493 = #!/bin/sh\necho tool\n"},
        {"Users", "493"},
        {"Users/ann", "493"},
        {"Users/ann/Desktop", "493"},
        {"Users/ann/Desktop/note.txt", "420 = written by version 1\n"},
        {"Users/ann/Downloads", "493"},
        {"Users/ann/empty", "420 = "},
        {"Users/ann/link", "511 -> Desktop/note.txt"},
    };
    const fs::path peek = emptyFolder();
    GuestDiskStore(disk).restore(peek);
    EXPECT_EQ(listing(peek), expected);
    EXPECT_EQ(currentSlot(disk).first, 1u) << "Restoring alone writes nothing.";

    const fs::path root = path("root");
    GuestDiskStore store(disk);
    store.checkOut(root);
    EXPECT_EQ(listing(root), expected);
    EXPECT_EQ(fs::last_write_time(root / "Users/ann/Desktop/note.txt").time_since_epoch(),
              fs::last_write_time(peek / "Users/ann/Desktop/note.txt").time_since_epoch());
    EXPECT_EQ(currentSlot(disk).first, GuestDiskStore::formatVersion);
    const auto generation = currentSlot(disk).second;
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(currentSlot(disk).second, generation) << "Read once: the next start finds version 2.";
    const fs::path again = emptyFolder();
    GuestDiskStore(disk).restore(again);
    EXPECT_EQ(listing(again), expected);
}

// The working copy of the disk the tests below cut short: a small file, a large one, a link.
fs::path commitSample(GuestDiskStore& store, const fs::path& source) {
    writeFile(source / "Users/u/a.txt", "small");
    writeFile(source / "Users/u/big.bin", std::string(600000, 'b'));
    fs::create_symlink("a.txt", source / "Users/u/link");
    store.commit(source);
    return source;
}

// A start killed while it copies the disk's files into the working copy (where a file-size limit
// stops it: in the first file, within its first block, past the first file) leaves the disk as it
// was, and the next start mends the working copy.
TEST_F(GuestDiskStoreTest, ACheckOutKilledPartWayLeavesTheDiskAndTheNextOneMends) {
    const fs::path disk = makeDisk(16 << 20);
    GuestDiskStore store(disk);
    const auto committed = listing(commitSample(store, path("source")));
    for (const rlim_t limit : {rlim_t(1), rlim_t(4096 + 7), rlim_t(300000)}) {
        SCOPED_TRACE(limit);
        const fs::path root = emptyFolder();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit bytes{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &bytes);
            GuestDiskStore(disk).checkOut(root);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
        const fs::path peek = emptyFolder();
        GuestDiskStore(disk).restore(peek);
        EXPECT_EQ(listing(peek), committed);
        GuestDiskStore(disk).checkOut(root);
        EXPECT_EQ(listing(root), committed);
    }
    EXPECT_EQ(payloadOf(disk), m_payload);
}

// A working copy on a host file system without room for the disk's files: the start says so
// before it takes any of the room, the disk stays as it was, and a start with room again mends
// the working copy.
TEST_F(GuestDiskStoreTest, ACheckOutOutOfRoomSaysSoAndTheNextOneMends) {
    const pelko::testing::SmallVolume volume(4 << 20);
    if (!volume.isMounted())
        GTEST_SKIP() << volume.reason();
    const fs::path disk = makeDisk(16 << 20);
    GuestDiskStore store(disk);
    const auto committed = listing(commitSample(store, path("source")));
    const fs::path root = volume.root() / "root";
    pelko::testing::fillVolume(volume.root(), 300000);
    const auto freeBytes = [&] { return fs::space(volume.root()).available; };
    const auto before = freeBytes();
    try {
        GuestDiskStore(disk).checkOut(root);
        ADD_FAILURE() << "The working copy was filled without room.";
    } catch (const VirtError& error) {
        // Folders, the link and the small file a block each, the large file its blocks.
        const std::string start = "The guest's files in the disk image '" + disk.string() +
                                  "' list 5 entries to unpack into its working copy '" + root.string() +
                                  "', which take about 604 KiB of space, more than the ";
        EXPECT_EQ(error.message().substr(0, start.size()), start) << error.message();
        EXPECT_TRUE(error.message().ends_with(" kept spare): make room there to start it.")) << error.message();
    }
    EXPECT_EQ(freeBytes(), before);
    EXPECT_TRUE(fs::is_empty(root));
    const fs::path peek = emptyFolder();
    GuestDiskStore(disk).restore(peek);
    EXPECT_EQ(listing(peek), committed);
    fs::remove(volume.root() / "filler");
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(listing(root), committed);
}

// Someone's files beside the disk, which nothing the disk or its working copy holds may change.
class GuestDiskStoreOutsideTest : public GuestDiskStoreTest {
protected:
    void SetUp() override {
        GuestDiskStoreTest::SetUp();
        fs::create_directories(outside() / "folder");
        writeFile(outside() / "folder/data", "someone's data");
        writeFile(outside() / "file", "someone's file");
        fs::permissions(outside() / "file", fs::perms(0644));
    }
    fs::path outside() const { return path("outside"); }
};

// A disk of someone else's making that asks for what no commit writes is refused as damaged, and
// nothing outside the working copy is reached on the way, in either format.
TEST_F(GuestDiskStoreOutsideTest, ADiskThatLeadsOutsideIsRefusedAndReachesNothing) {
    using testing::GuestDiskState;
    const std::string file = (outside() / "file").string();
    const std::string folder = (outside() / "folder").string();
    struct Case {
        const char* name;
        GuestDiskState state;
    };
    const Case cases[] = {
        {"version 1: a link, then a folder of its name",
         GuestDiskState(1).link("x", file).folder("x", 04777)},
        {"version 1: a link, then a file of its name",
         GuestDiskState(1).link("x", file).file("x", "planted")},
        {"version 1: a link to a folder, then an entry under it",
         GuestDiskState(1).link("x", folder).file("x/planted", "planted")},
        {"version 1: a folder given twice", GuestDiskState(1).folder("x").folder("x", 0700)},
        {"version 1: a file given twice", GuestDiskState(1).file("x", "first").file("x", "second")},
        {"version 1: a link given twice", GuestDiskState(1).link("x", "a").link("x", "b")},
        {"version 1: a name that climbs out", GuestDiskState(1).file("../planted", "planted")},
        {"version 1: a name that climbs out further in",
         GuestDiskState(1).folder("a").file("a/../../planted", "planted")},
        {"version 1: an absolute name", GuestDiskState(1).file(file, "planted")},
        {"version 1: a name with an empty part", GuestDiskState(1).folder("a").file("a//planted", "planted")},
        {"version 1: a name of a dot", GuestDiskState(1).folder(".", 04777)},
        {"version 1: an empty name", GuestDiskState(1).folder("", 04777)},
        {"index: a link, then a folder of its name", GuestDiskState(2).link("x", file).folder("x", 04777)},
        {"index: a name given twice", GuestDiskState(2).folder("x").folder("x", 04777)},
        {"index: a link to a folder, then an entry under it",
         GuestDiskState(2).link("x", folder).file("x/planted", "planted")},
        {"index: a name that climbs out", GuestDiskState(2).file("../planted", "planted")},
        {"index: an absolute name", GuestDiskState(2).file(file, "planted")},
        {"index: a name with an empty part", GuestDiskState(2).folder("a").file("a//planted", "planted")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = listing(outside());
        const fs::path disk = makeDisk(4 << 20);
        c.state.writeTo(disk);
        const fs::path root = emptyFolder();
        try {
            GuestDiskStore(disk).checkOut(root);
            ADD_FAILURE() << "The disk was taken.";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.message(),
                      "The guest's files in the disk image '" + disk.string() + "' are damaged.");
        }
        EXPECT_EQ(listing(outside()), before);
        EXPECT_FALSE(fs::exists(path("planted")));
        fs::remove(disk);
    }
}

// The working copy is in the bundle too: whatever someone planted in it is replaced by what the
// disk holds, and nothing is written through it.
TEST_F(GuestDiskStoreOutsideTest, AWorkingCopyOfSomeoneElsesMakingIsMendedAndNeverWrittenThrough) {
    const fs::path disk = makeDisk(4 << 20);
    const fs::path source = path("source");
    writeFile(source / "notes.txt", "the guest's notes");
    writeFile(source / "docs/a.txt", "the guest's document");
    fs::create_symlink("docs/a.txt", source / "link");
    GuestDiskStore(disk).commit(source);
    const auto committed = listing(source);

    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> plant;
    };
    const Case cases[] = {
        {"the working copy is a link to a folder elsewhere",
         [&](const fs::path& root) {
             fs::remove_all(root);
             fs::create_directory_symlink(outside() / "folder", root);
         }},
        {"a file is a second name of a file elsewhere",
         [&](const fs::path& root) { fs::create_hard_link(outside() / "file", root / "notes.txt"); }},
        {"a file is a link to a file elsewhere",
         [&](const fs::path& root) { fs::create_symlink(outside() / "file", root / "notes.txt"); }},
        {"a folder is a link to a folder elsewhere",
         [&](const fs::path& root) { fs::create_directory_symlink(outside() / "folder", root / "docs"); }},
        {"a link is a folder holding a second name of a file elsewhere",
         [&](const fs::path& root) {
             fs::create_directory(root / "link");
             fs::create_hard_link(outside() / "file", root / "link/x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = listing(outside());
        const fs::path root = emptyFolder();
        c.plant(root);
        GuestDiskStore(disk).checkOut(root);
        EXPECT_EQ(listing(outside()), before);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root)));
        EXPECT_EQ(listing(root), committed);
    }
}

// A folder of the working copy, or the working copy itself, swapped for a link to a folder
// elsewhere while the guest works: the write-back that follows reads nothing through the link,
// and the disk never holds someone else's bytes.
TEST_F(GuestDiskStoreOutsideTest, AFolderSwappedForALinkWhileTheGuestWorksIsNeverReadThrough) {
    struct Row {
        const char* name;
        const char* swapped;  // relative to the root, "" for the root itself
        std::set<std::string> changed;
    };
    const Row rows[] = {
        {"a folder, its file reported", "Users/u/Docs", {"Users/u/Docs/data"}},
        {"a folder and its file reported", "Users/u/Docs", {"Users/u/Docs", "Users/u/Docs/data"}},
        {"a folder above it", "Users", {"Users/u/Docs/data", "Users/u/Docs"}},
        {"the working copy itself", "", {"", "file", "folder/data"}},
    };
    int count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = path("disk-" + std::to_string(count));
        {
            std::ofstream(disk, std::ios::binary) << m_payload;
            fs::resize_file(disk, 16 << 20);
        }
        const fs::path root = path("root-" + std::to_string(count++));
        writeFile(root / "Users/u/Docs/data", "the guest's data");
        GuestDiskStore store(disk);
        store.commit(root);
        const auto opened = OpenFolder::open(root);
        ASSERT_TRUE(opened);

        const fs::path swapped = std::string(row.swapped).empty() ? root : root / row.swapped;
        fs::rename(swapped, swapped.string() + "-aside");
        fs::create_directory_symlink(
            std::string(row.swapped) == "Users/u/Docs" ? outside() / "folder" : outside(), swapped);
        store.commit(*opened, row.changed);

        const fs::path restored = emptyFolder();
        GuestDiskStore(disk).restore(restored);
        for (auto it = fs::recursive_directory_iterator(restored); it != fs::recursive_directory_iterator();
             ++it) {
            if (!it->is_regular_file() || it->is_symlink())
                continue;
            std::ifstream in(it->path());
            std::string text;
            std::getline(in, text);
            EXPECT_TRUE(text.find("someone's") == std::string::npos) << it->path();
        }
    }
}

}  // namespace
}  // namespace pelko::platform
