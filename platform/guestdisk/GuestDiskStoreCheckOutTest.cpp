// A start's check-out brings the working copy to the disk: it keeps what matches and mends the
// rest, tells each step of its work, and one killed part-way, out of room or unable to list a
// folder leaves the disk as it was.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/testing/TestVolume.h"
#include "platform/testing/UnprivilegedRun.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

namespace pelko::platform::testing {
namespace {

namespace fs = std::filesystem;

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

TEST_F(GuestDiskStoreTest, CheckOutKeepsWhatMatchesAndMendsTheRest) {
    const fs::path disk = makeDisk(16 << 20);
    const fs::path root = GuestDiskStore::workingFolder(disk);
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
    const fs::path root = GuestDiskStore::workingFolder(disk);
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
        auto opened = OpenFolder::open(root.parent_path())->makeFolder(root.filename().string(), 0700);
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
    const pelko::testing::TestVolume volume(pelko::testing::TestVolume::tmpfs(4 << 20));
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

}  // namespace
}  // namespace pelko::platform::testing
