// The guest's files kept in its disk: what a commit writes comes back whole and the payload is never
// touched, a commit writes what changed and follows the changes it is told of, a process killed
// while committing or a disk at its last generation keeps a whole state, and a version-1 disk is
// read once and written anew.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace pelko::platform::testing {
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

// Before the first commit a restore must yield an empty folder. After that one store commits the
// same tree seven times with only the note's contents changing, and each state is restored into a
// folder of its own, so nothing left from an earlier round can hide a missing entry.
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
    // Seen from Users/u the target is Users/Desktop/note.txt, which does not exist. The link
    // dangles, so a commit or restore that followed it would fail here.
    fs::create_symlink("../Desktop/note.txt", root / "Users/u/link");
    fs::create_directories(root / "Users/u/Downloads");
    // Sizes that grow and shrink, so that trees land above, below and at the bottom of each other.
    const std::vector<std::size_t> sizes = {10, 600000, 20, 900000, 5, 300000, 700000};
    for (std::size_t round = 0; round < sizes.size(); ++round) {
        SCOPED_TRACE(round);
        // Each round has its own letter as well as its own size: round 0 writes ten 'a', round 3
        // writes 900000 'd'. Contents left over from another round therefore cannot pass for this
        // one's.
        writeFile(root / "Users/u/Desktop/note.txt", std::string(sizes[round], char('a' + round)));
        store.commit(root);
        const fs::path restored = emptyFolder();
        store.restore(restored);
        EXPECT_EQ(listing(restored), listing(root));
    }
    EXPECT_EQ(payloadOf(disk), m_payload);
    // The size is the one makeDisk() gave: commits work inside the disk and neither extend nor cut
    // the image.
    EXPECT_EQ(fs::file_size(disk), 4u << 20);
}

// A commit that would pass the last generation fails and leaves the current state whole, rather
// than write one the disk never takes for current and give back the current state's blocks. (The
// checkOut takes the one before last, recording the copied files' stamps.)
TEST_F(GuestDiskStoreTest, ACommitAtTheLastGenerationFailsAndKeepsTheCurrentState) {
    const fs::path disk = makeDisk(4 << 20);
    // The state is built directly at one generation before the last, so that exactly one more can
    // be written.
    testing::GuestDiskState(2)
        .generation(GuestDiskStoreFile::lastGeneration - 1)
        .folder("Users")
        .file("Users/a.txt", "before")
        .writeTo(disk);
    const fs::path root = path("root");
    GuestDiskStore store(disk);
    store.checkOut(root);
    // Checked first, since with a generation still to spare the commit below would rightly succeed
    // and the test would prove nothing.
    ASSERT_EQ(GuestDiskStoreFile(disk, O_RDONLY).current()->first.generation,
              GuestDiskStoreFile::lastGeneration);
    // Taken before the two edits, so this is what the disk holds and not what the folder holds
    // when the commit fails.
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
    // A second store opened on the same image has no memory of the failed commit, so what it
    // restores comes from the disk alone.
    GuestDiskStore(disk).restore(peek);
    EXPECT_EQ(listing(peek), committed);
    EXPECT_EQ(payloadOf(disk), m_payload);
}

// In each round a forked child commits two trees in turn without end, and the parent kills it
// after one to three reported commits. Whatever the kill interrupted, a restore must then give one
// of the two trees in full.
TEST_F(GuestDiskStoreTest, AProcessKilledWhileCommittingLeavesAWholeTree) {
    const fs::path disk = makeDisk(64 << 20);
    // Made before the forks, so each child works on its own copy of this object. The parent's copy
    // learns nothing of the child's commits and can find them only by reading the disk.
    GuestDiskStore store(disk);
    // Two versions, large enough that a kill often lands while one is being written.
    const fs::path versions[2] = {path("a"), path("b")};
    writeFile(versions[0] / "data.bin", std::string(3 << 20, 'a'));
    writeFile(versions[1] / "data.bin", std::string(2 << 20, 'b'));
    // Present in the second version alone, so a restore that mixed the two trees would match
    // neither listing.
    writeFile(versions[1] / "more/extra.txt", "b");
    store.commit(versions[0]);
    const auto expected0 = listing(versions[0]);
    const auto expected1 = listing(versions[1]);

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Carries one byte from the child for each commit that has returned.
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            // Even commits write the first version and odd ones the second, so from the child's
            // second commit on there is always a change to write when the kill comes.
            for (int commit = 0;; ++commit) {
                store.commit(versions[commit % 2]);
                const char done = 1;
                // The child has closed its own reading end, so this write fails once the parent is
                // gone and the loop cannot outlive the test. Leaving through _exit keeps the child
                // from running the fixture's teardown, which would remove the parent's folder.
                if (::write(pipe[1], &done, 1) != 1)
                    ::_exit(1);
            }
        }
        ::close(pipe[1]);
        // After a few whole commits, at a point that moves from round to round.
        char done;
        // Rounds 0, 1 and 2 wait for one, two and three commits, then the count starts over. As
        // the parent has closed its writing end, a child that dies early makes the read return 0
        // and fail the assertion instead of blocking for ever.
        for (int commits = 0; commits < 1 + round % 3; ++commits)
            ASSERT_EQ(::read(pipe[0], &done, 1), 1);
        ::kill(child, SIGKILL);
        // The child is reaped before the disk is read, so none of its writes can still be under
        // way during the restore.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipe[0]);
        const fs::path restored = emptyFolder();
        ASSERT_NO_THROW(store.restore(restored));
        const auto found = listing(restored);
        // Either tree is right, as the parent cannot know whether the commit it interrupted had
        // already taken effect. A plain truth check also keeps megabytes of file contents out of a
        // failure's message.
        EXPECT_TRUE(found == expected0 || found == expected1);
        fs::remove_all(restored);
    }
    EXPECT_EQ(payloadOf(disk), m_payload);
}

// Two measures are taken: the bytes passed to pwrite show how much a commit writes, and the blocks
// allocated to the image show whether replaced contents are given back.
TEST_F(GuestDiskStoreTest, ACommitWritesWhatChangedAndTheDiskHoldsWhatTheGuestDoes) {
    const fs::path disk = makeDisk(64 << 20);
    GuestDiskStore store(disk);
    const fs::path root = path("root");
    writeFile(root / "big.bin", std::string(8 << 20, 'b'));
    writeFile(root / "Users/u/note.txt", "0");
    store.commit(root);
    // Measured once the 8 MiB file and the note are in, as the base for the limit near the end.
    const std::uint64_t held = allocatedBytes(disk);
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        writeFile(root / "Users/u/note.txt", std::to_string(round));
        pwriteBytes = 0;
        store.commit(root, {"Users/u/note.txt"});
        // The limit is 64 KiB, a 128th of the 8 MiB file, so a commit that copied the unchanged
        // file again would go far past it.
        EXPECT_LT(pwriteBytes, 64 << 10) << "Only the note and the index are written.";
    }
    // The first commit after the wait may still write, as change times it could not trust before
    // can now be recorded, so it is left out of the count. The second finds everything as recorded
    // and must write nothing.
    waitPastChangeTimes(root);
    store.commit(root);
    pwriteBytes = 0;
    store.commit(root);
    EXPECT_EQ(pwriteBytes, 0) << "Nothing changed, nothing is written.";
    // Rewriting the big file again and again: the blocks of earlier versions are given back.
    for (char fill : {'c', 'd', 'e', 'f'}) {
        // The four rewrites add up to 32 MiB. If earlier versions kept their blocks the image
        // would grow by about that much, while the check below allows 1 MiB.
        writeFile(root / "big.bin", std::string(8 << 20, fill));
        store.commit(root, {"big.bin"});
    }
    EXPECT_LT(allocatedBytes(disk), held + (1 << 20));
    // Giving back blocks must not take any that the current state needs, so the whole tree is read
    // once more.
    const fs::path restored = emptyFolder();
    store.restore(restored);
    EXPECT_EQ(listing(restored), listing(root));
}

// Each step changes the folder, commits with just the paths listed for it, and compares a restore
// with the folder. A path stands for everything under it: the rename lists the old and the new
// folder but none of the files inside.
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
    // The order matters, as each step works on the tree the one before left: Papers exists only
    // after the rename, and x must be a folder before it can be made a file.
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
             // The folder still holds y/z.txt here. Only x itself is reported, so the commit has
             // to drop the entries below it while keeping x.txt beside it.
             fs::remove_all(root / "Users/u/Papers/x");
             writeFile(root / "Users/u/Papers/x", "no folder now");
         },
         {"Users/u/Papers/x"}},
        {"file replaced by a link",
         [&] {
             fs::remove(root / "Users/u/Papers/a.txt");
             // The target exists now and goes with the later step that removes sub. The link must
             // stay through that, dangling.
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
             // Each link names the other, so following either would never reach a file.
             fs::create_symlink("loop-b", root / "Users/u/loop-a");
             fs::create_symlink("loop-a", root / "Users/u/loop-b");
         },
         {"Users/u/pipe", "Users/u/loop-a", "Users/u/loop-b"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // In the step with unsafe names the folder is unchanged, so the commit has to accept the
        // set without throwing and leave the same tree on the disk.
        store.commit(root, step.changed);
        const fs::path restored = emptyFolder();
        GuestDiskStore(disk).restore(restored);
        auto expected = listing(root);
        // listing() shows the FIFO in the working folder, while the disk leaves it out. In the
        // steps before it is made there is nothing to erase.
        expected.erase("Users/u/pipe");
        EXPECT_EQ(listing(restored), expected);
    }
}

// A restore must leave the version-1 disk as it is, the first checkOut must write it in the
// current format, and a second checkOut must write nothing more.
TEST_F(GuestDiskStoreTest, AVersion1DiskIsReadOnceAndWrittenAnew) {
    // makeDisk() is not used, as the dump brings its own payload at offset 0.
    const fs::path disk = path("disk.img");
    {
        std::ofstream out(disk, std::ios::binary);
        std::istringstream lines(version1Disk);
        std::string offset, hex;
        while (lines >> offset >> hex) {
            // Offsets are decimal. Seeking past what is written leaves a gap that reads as zeros,
            // which is why the dump can leave zero blocks out.
            out.seekp(std::streamoff(std::stoull(offset)));
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                out.put(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
    }
    // The last dumped block starts at 1040384, and the slots are looked for from the end of the
    // image: 1048576 - 8192 = 1040384. Without the full size the slot would not be found.
    fs::resize_file(disk, 1 << 20);
    ASSERT_EQ(currentSlot(disk).first, 1u);
    // Permissions appear in decimal: 493 is 0755, 420 is 0644 and 511 is 0777.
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
    // listing() leaves modification times out, so they are compared here between the two folders
    // unpacked from the same entry.
    EXPECT_EQ(fs::last_write_time(root / "Users/ann/Desktop/note.txt").time_since_epoch(),
              fs::last_write_time(peek / "Users/ann/Desktop/note.txt").time_since_epoch());
    EXPECT_EQ(currentSlot(disk).first, GuestDiskStore::formatVersion);
    // The generation rises with each state written, so an equal number after the next checkOut
    // shows that none was.
    const auto generation = currentSlot(disk).second;
    GuestDiskStore(disk).checkOut(root);
    EXPECT_EQ(currentSlot(disk).second, generation) << "Read once: the next start finds version 2.";
    const fs::path again = emptyFolder();
    GuestDiskStore(disk).restore(again);
    EXPECT_EQ(listing(again), expected);
}

}  // namespace
}  // namespace pelko::platform::testing
