// A working copy is the guest's own only while it is of the disk's current state: a copy of it put
// in its place (a backup put back by `cp -a` or `tar --xattrs`, which carry its extended attributes;
// another machine's working copy) is brought to the disk's state, never kept and stored over what
// the disk holds, and a commit killed at any of its host calls still leaves the guest's own kept.
// Taken on ext4 volumes, which hand a freed inode number out again at once: one whose inodes have no
// room for a birth time (128 bytes), and one whose inodes keep it.
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/guestdisk/GuestDiskSynced.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TestVolume.h"
#include "platform/testing/TreeContents.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::writeFile;
using Tree = std::map<std::string, std::string>;

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The mark the folder carries, as any program that copies extended attributes sees it.
std::string markOf(const fs::path& folder) {
    char value[256];
    const ssize_t length = ::getxattr(folder.c_str(), "user.pelkovm.workingCopy", value, sizeof value);
    return length < 0 ? std::string() : std::string(value, std::size_t(length));
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// How a copy of the working copy is kept aside and put back in its place, extended attributes and
// all.
struct Backup {
    const char* name;
    std::function<bool(const fs::path& root, const fs::path& aside)> keep;
    std::function<bool(const fs::path& aside, const fs::path& root)> putBack;
};

const Backup copyAll{
    "cp -a",
    [](const fs::path& root, const fs::path& aside) {
        return run("cp -a " + quoted(root) + " " + quoted(aside));
    },
    [](const fs::path& aside, const fs::path& root) {
        return run("rm -rf " + quoted(root) + " && cp -a " + quoted(aside) + " " + quoted(root));
    }};

const Backup tarWithAttributes{"tar --xattrs",
                               [](const fs::path& root, const fs::path& aside) {
                                   return run("tar --xattrs -cf " + quoted(aside) + " -C " +
                                              quoted(root.parent_path()) + " " + quoted(root.filename()));
                               },
                               [](const fs::path& aside, const fs::path& root) {
                                   return run("rm -rf " + quoted(root) + " && tar --xattrs -xf " +
                                              quoted(aside) + " -C " + quoted(root.parent_path()));
                               }};

class GuestDiskMarkTest : public ::testing::Test {
protected:
    // A volume of this inode size, or nothing (the reason told) where none can be made here.
    bool placeOn(int inodeBytes) {
        m_volume = std::make_unique<pelko::testing::TestVolume>(pelko::testing::TestVolume::ext4(96 << 20, inodeBytes));
        if (!m_volume->isMounted()) {
            std::cout << "[  SKIPPED ] ext4 with " << inodeBytes << "-byte inodes: " << m_volume->reason()
                      << "\n";
            return false;
        }
        m_withoutBirthTime = inodeBytes == 128;
        return true;
    }

    fs::path top() const { return m_volume->root(); }
    fs::path bundle() const { return top() / "bundle"; }
    fs::path disk() const { return bundle() / "disk.img"; }
    fs::path root() const { return GuestDiskStore::workingFolder(disk()); }

    // A guest that started, wrote and stopped: the disk's first state.
    void startWriteAndStop() {
        fs::remove_all(bundle());
        fs::create_directories(bundle());
        std::ofstream(disk(), std::ios::binary) << "payload";
        fs::resize_file(disk(), 16 << 20);
        GuestDiskStore(disk()).checkOut(root());
        writeFile(root() / "Users/u/hello.txt", "the first text");
        writeFile(root() / "Users/u/docs/a.txt", "a");
        GuestDiskStore(disk()).commit(root());
    }

    // The next start (which keeps the working copy) and what the guest writes after it.
    void startAndWriteMore() {
        GuestDiskStore(disk()).checkOut(root());
        writeFile(root() / "Users/u/v2.txt", "the second version");
        writeFile(root() / "Users/u/hello.txt", "the guest's newest text");
    }

    // What the disk's current state holds, read into a folder of its own.
    Tree stored() const {
        const fs::path peek = top() / "peek";
        fs::remove_all(peek);
        GuestDiskStore(disk()).restore(peek);
        auto found = pelko::testing::treeContents(peek);
        fs::remove_all(peek);
        return found;
    }

    // The copy kept aside put back in the working copy's place, as it was kept: with the mark it
    // carried, and (without birth times) under the very inode number the removed folder had.
    void putBack(const Backup& backup, const fs::path& aside, const std::string& mark) {
        const ino_t removed = inodeOf(root());
        ASSERT_TRUE(backup.putBack(aside, root()));
        ASSERT_FALSE(mark.empty()) << "The working copy carries a mark.";
        ASSERT_EQ(markOf(root()), mark) << "The copy carries the mark it was kept with.";
        if (m_withoutBirthTime) {
            ASSERT_EQ(inodeOf(root()), removed) << "The file system hands the inode number out again.";
        }
    }

    std::unique_ptr<pelko::testing::TestVolume> m_volume;
    bool m_withoutBirthTime = false;
};

const int inodeSizes[] = {128, 256};

// The case as it was met: a backup of the working copy, kept aside after a stop and put back after
// the guest's later files were stored, is brought to the disk's state: the disk keeps v2.txt and
// hello.txt's change, and so does the working copy.
TEST_F(GuestDiskMarkTest, ABackupPutBackIsBroughtToTheDisksState) {
    for (const int inodeBytes : inodeSizes) {
        for (const Backup* backup : {&copyAll, &tarWithAttributes}) {
            SCOPED_TRACE(std::to_string(inodeBytes) + "-byte inodes, " + backup->name);
            if (!placeOn(inodeBytes))
                break;
            startWriteAndStop();
            const fs::path aside = top() / "aside";
            const std::string mark = markOf(root());
            ASSERT_TRUE(backup->keep(root(), aside));
            startAndWriteMore();
            GuestDiskStore(disk()).commit(root());
            const Tree newest = stored();
            ASSERT_EQ(newest.at("Users/u/v2.txt"), "the second version");

            ASSERT_NO_FATAL_FAILURE(putBack(*backup, aside, mark));
            GuestDiskStore(disk()).checkOut(root());
            EXPECT_EQ(stored(), newest) << "The disk keeps the guest's newer files.";
            EXPECT_EQ(pelko::testing::treeContents(root()), newest);
        }
    }
}

// Another machine's working copy, moved in from a copy of this bundle made while both were at one
// state (so this bundle's note names that very folder), carries the mark of the state the other
// machine went on to: this machine's start brings it to its own disk's state.
TEST_F(GuestDiskMarkTest, AnotherMachinesWorkingCopyIsBroughtToTheDisksState) {
    for (const int inodeBytes : inodeSizes) {
        SCOPED_TRACE(std::to_string(inodeBytes) + "-byte inodes");
        if (!placeOn(inodeBytes))
            continue;
        startWriteAndStop();
        const fs::path twin = top() / "twin";
        ASSERT_TRUE(run("cp -a " + quoted(bundle()) + " " + quoted(twin)));
        const fs::path twinDisk = twin / "disk.img";
        const fs::path twinRoot = GuestDiskStore::workingFolder(twinDisk);
        const Tree twinState = stored();
        startAndWriteMore();
        GuestDiskStore(disk()).commit(root());

        fs::remove_all(twinRoot);
        fs::rename(root(), twinRoot);
        GuestDiskStore(twinDisk).checkOut(twinRoot);
        EXPECT_EQ(pelko::testing::treeContents(twinRoot), twinState);
        const fs::path peek = top() / "peek";
        GuestDiskStore(twinDisk).restore(peek);
        EXPECT_EQ(pelko::testing::treeContents(peek), twinState) << "The twin's disk holds its own files.";
    }
}

// A note of an earlier build names one mark for all its states, which the folder carries: the
// guest's working copy after a crash is kept, and the next commit gives it a mark of its own.
TEST_F(GuestDiskMarkTest, ANoteOfAnEarlierBuildStillKeepsTheGuestsWorkingCopy) {
    if (!placeOn(128))
        return;
    startWriteAndStop();
    const fs::path record = guestDiskSyncedRecord(disk());
    std::ifstream in(record);
    auto json = nlohmann::json::parse(in);
    in.close();
    ASSERT_EQ(json.at("states").size(), 1u);
    json["workingCopy"]["token"] = json["states"][0].at("token");
    json["states"][0].erase("token");
    fs::remove(record);
    std::ofstream(record, std::ios::binary) << json.dump();

    startAndWriteMore();
    const Tree guest = pelko::testing::treeContents(root());
    GuestDiskStore(disk()).checkOut(root());
    EXPECT_EQ(pelko::testing::treeContents(root()), guest);
    EXPECT_EQ(stored(), guest);
}

// The commit that stores the guest's later files is killed at each host call it makes in turn
// (looking at entries, reading them, writing the disk, flushing, the note before the slot, the
// folder's new mark, the slot, the note after), and then either the guest's own working copy is met
// (a crash) or a backup kept before that commit is put back: the start keeps the guest's own as the
// guest left it, and never stores the backup over a state the disk took without it.
TEST_F(GuestDiskMarkTest, ACommitKilledAtAnyHostCallKeepsTheGuestsOwnAndNeverABackup) {
    if (!placeOn(128))
        return;
    bool ended = false;
    for (int kill = 1; !ended; ++kill) {
        ASSERT_LT(kill, 500) << "The commit ends.";
        for (const bool backupPutBack : {false, true}) {
            SCOPED_TRACE("killed at call " + std::to_string(kill) +
                         (backupPutBack ? ", a backup put back" : ", the guest's own"));
            startWriteAndStop();
            const fs::path aside = top() / "aside";
            fs::remove_all(aside);
            const std::string mark = markOf(root());
            ASSERT_TRUE(copyAll.keep(root(), aside));
            startAndWriteMore();
            const Tree guest = pelko::testing::treeContents(root());

            ended = testing::endsUnlessKilledAtCall(kill, [&](const GuestDiskFault& killAt) {
                GuestDiskStore(disk(), {}, std::nullopt, killAt).commit(root());
            });

            if (!backupPutBack) {
                GuestDiskStore(disk()).checkOut(root());
                EXPECT_EQ(pelko::testing::treeContents(root()), guest) << "The start keeps the guest's own.";
                EXPECT_EQ(stored(), guest);
                continue;
            }
            const Tree before = stored();
            ASSERT_NO_FATAL_FAILURE(putBack(copyAll, aside, mark));
            GuestDiskStore(disk()).checkOut(root());
            EXPECT_EQ(stored(), before) << "The disk never loses what it held.";
            EXPECT_EQ(pelko::testing::treeContents(root()), before);
        }
    }
}

// A folder that cannot take its mark (its attribute refused) is noted without one: the commit
// stores all, a backup put back after it is still brought to the disk's state, and the commit after
// marks the folder again, so that a crash after it keeps the guest's working copy.
TEST_F(GuestDiskMarkTest, AMarkRefusedLeavesNoCopyKeptAndTheNextCommitMarksAgain) {
    if (!placeOn(128))
        return;
    startWriteAndStop();
    const fs::path aside = top() / "aside";
    const std::string mark = markOf(root());
    ASSERT_TRUE(copyAll.keep(root(), aside));
    startAndWriteMore();
    const Tree guest = pelko::testing::treeContents(root());
    const GuestDiskFault refuseMark = [](GuestDiskCall call) {
        return call == GuestDiskCall::mark ? EIO : 0;
    };
    GuestDiskStore(disk(), {}, std::nullopt, refuseMark).commit(root());
    EXPECT_EQ(stored(), guest) << "The commit stores all.";
    EXPECT_EQ(markOf(root()), mark) << "The folder kept the mark it had.";

    ASSERT_NO_FATAL_FAILURE(putBack(copyAll, aside, mark));
    GuestDiskStore(disk()).checkOut(root());
    EXPECT_EQ(pelko::testing::treeContents(root()), guest);

    writeFile(root() / "Users/u/v3.txt", "the third version");
    GuestDiskStore(disk()).commit(root());
    EXPECT_NE(markOf(root()), mark);
    writeFile(root() / "Users/u/after-crash.txt", "not yet committed");
    const Tree crashed = pelko::testing::treeContents(root());
    GuestDiskStore(disk()).checkOut(root());
    EXPECT_EQ(pelko::testing::treeContents(root()), crashed);
}

}  // namespace
}  // namespace pelko::platform
