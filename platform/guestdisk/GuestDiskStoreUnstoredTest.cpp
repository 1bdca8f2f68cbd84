// What the disk could not store (a file past its room, a FIFO or a device, a link whose target
// cannot be read, what a failed commit changed) is named beside the disk and kept in the working
// copy; a record of someone else's making leads a start nowhere outside.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

namespace pelko::platform::testing {
namespace {

namespace fs = std::filesystem;

// A record beside the disk is the bundle's, of anyone's making: it never leads a start outside the
// working copy, and never makes it fail. Another machine's working copy, holding links the disk
// lacks, is set aside whole (its links moved with it, never followed) and a new one made from the
// disk, whether the record names paths of the working copy or one leading out.
TEST_F(GuestDiskStoreTest, ARecordOfSomeoneElsesMakingNeverLeadsAStartOutsideNorFailsIt) {
    struct Case {
        const char* name;
        const char* record;
    };
    const Case cases[] = {
        {"paths of the working copy, one under a link",
         R"({"entries":[{"path":"x","reason":"tooMany"},{"path":"y/secret","reason":"tooMany"},)"
         R"({"path":"kept","reason":"tooMany"}]})"},
        {"a path that leads out",
         R"({"entries":[{"path":"x","reason":"tooMany"},{"path":"../outside/secret","reason":"tooMany"},)"
         R"({"path":"kept","reason":"tooMany"}]})"},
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
        noteAnotherMachinesWorkingCopy(disk);
        const auto before = listing(root);
        GuestDiskStore(disk).checkOut(root);
        EXPECT_EQ(listing(root),
                  (std::map<std::string, std::string>{{"x", "493"}, {"x/f", "420 = from the disk"}}));
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(root.parent_path()))
            if (entry.path().filename().string().starts_with(root.filename().string() + ".set-aside-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(listing(aside.front()), before);
        EXPECT_EQ(listing(outside), (std::map<std::string, std::string>{{"secret", "420 = secret"}}));
        fs::remove(disk);
        fs::remove(guestDiskUnstoredRecord(disk));
    }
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

}  // namespace
}  // namespace pelko::platform::testing
