// The guest's files kept in its disk: what a commit writes comes back whole, the payload is never
// touched, and a commit cut short by a crash or a full disk leaves the previous tree readable.
#include "platform/virt/GuestDiskStore.h"

#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

// What a folder holds, as a guest sees it: each path with its kind, contents and permissions.
std::map<std::string, std::string> listing(const fs::path& root) {
    // The map sorts by path, so two listings compare equal whatever order the folders were walked
    // in.
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The link itself is examined, not its target, so a link that leads nowhere is still
        // listed.
        const auto status = it->symlink_status();
        // Permissions are printed in decimal: 0644 starts the description with "420", as in "420 =
        // first".
        std::string description = std::to_string(int(status.permissions()));
        if (fs::is_symlink(status)) {
            description += " -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            description += " = " + bytes.str();
        }
        entries[fs::relative(it->path(), root).string()] = description;
    }
    return entries;
}

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before a commit looks at it.
void writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

class GuestDiskStoreTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    fs::path path(const std::string& name) const { return fs::path(m_folder.path().toStdString()) / name; }

    // A sparse disk that starts with a recognisable payload.
    fs::path makeDisk(std::uint64_t size) {
        const fs::path disk = path("disk.img");
        std::ofstream(disk, std::ios::binary) << m_payload;
        // Growing the file after the payload is written leaves a hole behind it; opening the
        // stream truncates, so the order cannot be swapped.
        fs::resize_file(disk, size);
        return disk;
    }

    std::string payloadOf(const fs::path& disk) const {
        std::ifstream in(disk, std::ios::binary);
        // The payload is 8 + 100000 = 100008 bytes. A short read leaves zeros in the buffer, which
        // then differ from it.
        std::string bytes(m_payload.size(), '\0');
        in.read(bytes.data(), std::streamsize(bytes.size()));
        return bytes;
    }

    // A fresh, empty folder to restore into.
    fs::path emptyFolder() {
        // The counter gives each call its own name, "restored-0", "restored-1" and so on, so no
        // restore sees files of an earlier one.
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
    const GuestDiskStore store(disk);
    const fs::path empty = emptyFolder();
    store.restore(empty);
    EXPECT_TRUE(fs::is_empty(empty)) << "A freshly installed disk holds no files.";

    const fs::path root = path("root");
    writeFile(root / "Users/u/Desktop/note.txt", "first");
    // An empty file has no contents to store and must still come back, as must the empty Downloads
    // folder below.
    writeFile(root / "Users/u/empty", "");
    writeFile(root / "Applications/Tool.app/run", "#!/bin/sh\n");
    // Mode 0700 differs from what a new file usually gets, so lost permissions show in the
    // listing.
    fs::permissions(root / "Applications/Tool.app/run", fs::perms::owner_all);
    // Seen from Users/u the target is Users/Desktop/note.txt, which is not created here: the link
    // dangles and has to be kept as text, without being followed.
    fs::create_symlink("../Desktop/note.txt", root / "Users/u/link");
    fs::create_directories(root / "Users/u/Downloads");
    // Sizes that grow and shrink, so that trees land above, below and at the bottom of each other.
    const std::vector<std::size_t> sizes = {10, 600000, 20, 900000, 5, 300000, 700000};
    for (std::size_t round = 0; round < sizes.size(); ++round) {
        SCOPED_TRACE(round);
        // Length and letter both change with the round, 10 times 'a' and then 600000 times 'b', so
        // a leftover of an earlier commit cannot pass for the current one.
        writeFile(root / "Users/u/Desktop/note.txt", std::string(sizes[round], char('a' + round)));
        store.commit(root);
        const fs::path restored = emptyFolder();
        store.restore(restored);
        EXPECT_EQ(listing(restored), listing(root));
    }
    // After all rounds the first 100008 bytes are as they were, and the disk has neither grown nor
    // shrunk.
    EXPECT_EQ(payloadOf(disk), m_payload);
    EXPECT_EQ(fs::file_size(disk), 4u << 20);
}

TEST_F(GuestDiskStoreTest, ADamagedSlotOrTreeNeverReadsAsFiles) {
    const fs::path disk = makeDisk(4 << 20);
    const GuestDiskStore store(disk);
    const fs::path root = path("root");
    writeFile(root / "a.txt", "older");
    store.commit(root);
    // Both texts are five bytes long, so the two commits differ in contents but not in file size.
    writeFile(root / "a.txt", "newer");
    store.commit(root);

    // A torn write of the newer slot: the older tree is current again.
    const std::uint64_t end = fs::file_size(disk);
    {
        std::fstream file(disk, std::ios::in | std::ios::out | std::ios::binary);
        // Four bytes inside the disk's last 4096-byte block are overwritten, at 4194304 - 4096 +
        // 30 = 4190238. The test counts on the second commit's slot lying there.
        file.seekp(std::streamoff(end - 4096 + 30));
        file << "torn";
    }
    fs::path restored = emptyFolder();
    store.restore(restored);
    // The working file already says "newer", so only its permissions are borrowed: the first three
    // characters, such as "420", followed by the older contents.
    EXPECT_EQ(listing(restored).at("a.txt"), listing(root).at("a.txt").substr(0, 3) + " = older");

    // A tree whose bytes changed is refused whole.
    {
        std::ifstream in(disk, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The payload holds no such text, so the match lies in what the commits wrote. The
        // assertion keeps a failed search from being used as an offset.
        const auto at = bytes.rfind("older");
        ASSERT_NE(at, std::string::npos);
        std::fstream file(disk, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(std::streamoff(at));
        // The replacement has the same length, so no size or offset changes and only a check of
        // the contents can notice it.
        file << "OLDER";
    }
    restored = emptyFolder();
    try {
        store.restore(restored);
        ADD_FAILURE() << "A damaged tree was restored.";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.code(), VirtError::Code::invalidDiskImage);
        EXPECT_EQ(error.message(), "The guest's files in the disk image '" + disk.string() + "' are damaged.");
    }
    // The refusal has to come before any file is placed in the folder.
    EXPECT_TRUE(fs::is_empty(restored));
}

TEST_F(GuestDiskStoreTest, AFullDiskKeepsThePreviousTree) {
    const fs::path disk = makeDisk(1 << 20);
    const GuestDiskStore store(disk);
    const fs::path root = path("root");
    writeFile(root / "small.txt", "kept");
    store.commit(root);
    writeFile(root / "big.bin", std::string(600000, 'x'));
    try {
        store.commit(root);
        ADD_FAILURE() << "A tree larger than the disk's room was committed.";
    } catch (const VirtError& error) {
        // The exact message is compared, which tells a full disk from a damaged one.
        EXPECT_EQ(error.message(),
                  "The guest's files in the disk image '" + disk.string() + "' have no room left: the disk is full.");
    }
    const fs::path restored = emptyFolder();
    store.restore(restored);
    // One entry means that small.txt is there and nothing of the failed commit is.
    EXPECT_EQ(listing(restored).size(), 1u);
    EXPECT_EQ(payloadOf(disk), m_payload);
}

TEST_F(GuestDiskStoreTest, AProcessKilledWhileCommittingLeavesAWholeTree) {
    const fs::path disk = makeDisk(64 << 20);
    const GuestDiskStore store(disk);
    // Two versions, large enough that a kill often lands while one is being written.
    const fs::path versions[2] = {path("a"), path("b")};
    // The versions differ in letter, size and number of files, so a mixture of the two equals
    // neither listing.
    writeFile(versions[0] / "data.bin", std::string(3 << 20, 'a'));
    writeFile(versions[1] / "data.bin", std::string(2 << 20, 'b'));
    writeFile(versions[1] / "more/extra.txt", "b");
    // One whole commit exists before the first child starts, so there is a tree to fall back on
    // from the beginning.
    store.commit(versions[0]);
    const auto expected0 = listing(versions[0]);
    const auto expected1 = listing(versions[1]);

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // The pipe carries one byte from child to parent for each finished commit.
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            // The loop has no end of its own; the parent's SIGKILL stops it, wherever it happens
            // to be.
            for (int commit = 0;; ++commit) {
                store.commit(versions[commit % 2]);
                const char done = 1;
                // The byte goes out only once commit has returned. If the pipe fails, _exit leaves
                // without running the destructors and exit handlers copied from the parent, which
                // would remove the shared temporary folder.
                if (::write(pipe[1], &done, 1) != 1)
                    ::_exit(1);
            }
        }
        ::close(pipe[1]);
        // After a few whole commits, at a point that moves from round to round.
        char done;
        // Rounds 0, 1 and 2 wait for 1, 2 and 3 commits, then the pattern repeats. A child that
        // ended early closes the pipe, and the read returns 0 and fails the assertion.
        for (int commits = 0; commits < 1 + round % 3; ++commits)
            ASSERT_EQ(::read(pipe[0], &done, 1), 1);
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure that no process is still writing the disk when restore
        // reads it.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipe[0]);
        const fs::path restored = emptyFolder();
        ASSERT_NO_THROW(store.restore(restored));
        const auto found = listing(restored);
        // Either version is right, as the kill may land before or after the running commit takes
        // effect; only a mixture or a loss is wrong.
        EXPECT_TRUE(found == expected0 || found == expected1);
        // Each copy takes 2 to 3 MiB, so it is removed at once and not kept for all twelve rounds.
        fs::remove_all(restored);
    }
    EXPECT_EQ(payloadOf(disk), m_payload);
}

}  // namespace
}  // namespace pelko::platform
