/*
 * Tests the lock file from its text up to the processes it names. The fixture gives each file test
 * a temporary folder of its own, while liveness is probed on real processes: this one, a dead one,
 * a zombie and one of another user. Further tests cover when a stale lock may be removed,
 * including a claim that comes in between, and the last group opens real files to see whether a
 * process counts as running a bundle's VM.
 */
#include "kit/bundle/VMLockOwner.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/files/FolderLock.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts without a lock, and
// QTemporaryDir deletes the folder with whatever a test left in it.
class VMLockOwnerFile : public ::testing::Test {
protected:
    fs::path lock() const { return fs::path(m_directory.path().toStdString()) / "quenby.pid"; }
    QTemporaryDir m_directory;
};

// A process of another user, for the EPERM road of the liveness probe; 0 when there is none.
pid_t processOfAnotherUser() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc whose names are not all digits are not processes, and std::stoi below
        // would throw on a name without leading digits.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info {};
        const pid_t pid = std::stoi(name);
        // The owner of a /proc entry stands for the user of the process. A process may end between
        // the listing and this call; stat then fails and the search goes on. Identifier 1 is
        // passed over because isAlive() refuses it whoever owns it.
        if (pid > 1 && ::stat(entry.path().c_str(), &info) == 0 && info.st_uid != getuid())
            return pid;
    }
    return 0;
}

}  // namespace

// Whitespace is trimmed from the ends before the prefix is taken off. "embedded:4242  \n" thus
// becomes 4242, while the space in "embedded: 42" is still there when the number is parsed and
// spoils it. 2147483647 is the largest 32-bit identifier, and one more is refused instead of
// wrapping to a negative number.
TEST_F(VMLockOwnerFile, ReadsTheTwoOwnerFormsAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<VMLockOwner> expected;
    } cases[] = {
        {"embedded:4242  \n", VMLockOwner::embedded(4242)},
        {"4242", VMLockOwner::cli(4242)},
        {"+17", VMLockOwner::cli(17)},
        {" \t4242\r\n\n", VMLockOwner::cli(4242)},
        {"embedded:+17\n", VMLockOwner::embedded(17)},
        {"2147483647", VMLockOwner::cli(2147483647)},
        {"embedded:", std::nullopt},
        {"embedded: 42", std::nullopt},
        {"embedded:42x", std::nullopt},
        {"pid 42", std::nullopt},
        {"42\n43", std::nullopt},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"\n\n\n", std::nullopt},
        {"4\xFF", std::nullopt},
        {"+", std::nullopt},
        // Identifiers that name no VM owner: a probe of them would reach a group or init.
        {"0", std::nullopt},
        {"1", std::nullopt},
        {"-1", std::nullopt},
        {"-4242", std::nullopt},
        {"embedded:0", std::nullopt},
        {"embedded:-1", std::nullopt},
    };
    for (const auto& c : cases) {
        writeText(lock(), c.text);
        EXPECT_EQ(readVMLockOwner(lock()), c.expected) << c.text;
    }
}

TEST_F(VMLockOwnerFile, MissingOrUnreadableLocksReadAsNoOwner) {
    EXPECT_EQ(readVMLockOwner(lock()), std::nullopt);
    // A folder in the lock's place exists but cannot be read as a file, so this takes the error
    // path of the read and not that of a missing file.
    fs::create_directory(lock());
    EXPECT_EQ(readVMLockOwner(lock()), std::nullopt);
}

TEST_F(VMLockOwnerFile, WritesOneLineThatReadsBack) {
    // Longer than either lock written below, so leftovers of an overwrite in place would show in
    // the comparison of the whole text.
    writeText(lock(), "something older and longer\n");
    for (const auto& owner : {VMLockOwner::embedded(4242), VMLockOwner::cli(77)}) {
        writeVMLockOwner(owner, lock());
        EXPECT_EQ(readText(lock()), owner.text());
        EXPECT_EQ(readVMLockOwner(lock()), owner);
    }
    EXPECT_EQ(VMLockOwner::embedded(4242).text(), "embedded:4242\n");
    EXPECT_EQ(VMLockOwner::cli(77).text(), "77\n");
    // The lock is a regular file by now, so a path beneath it has no folder to be written in.
    // Unlike reading and removing, writing must report this.
    EXPECT_THROW(writeVMLockOwner(VMLockOwner::cli(77), lock() / "inside-a-file"), FileSystemError);
}

TEST_F(VMLockOwnerFile, RemovingNeverFails) {
    removeVMLock(lock());
    writeText(lock(), "77\n");
    removeVMLock(lock());
    EXPECT_FALSE(fs::exists(lock()));
}

TEST(VMLockOwner, LivenessFollowsTheProcess) {
    EXPECT_TRUE(VMLockOwner::cli(getpid()).isAlive());
    EXPECT_TRUE(VMLockOwner::embedded(getpid()).isAlive());
    EXPECT_FALSE(VMLockOwner::cli(deadProcessID()).isAlive());
    EXPECT_FALSE(VMLockOwner::cli(0).isAlive());
    EXPECT_FALSE(VMLockOwner::cli(-1).isAlive());
    EXPECT_FALSE(VMLockOwner::cli(1).isAlive());

    // Ended, not yet collected by its parent (this test): a zombie runs no VM.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    siginfo_t info{};
    // Waits until the child has ended, but WNOWAIT leaves it uncollected. It is thus surely a
    // zombie at the next line, where a plain wait would have removed it. A zombie still accepts
    // signal 0, so only its state in /proc gives it away.
    ASSERT_EQ(::waitid(P_PID, ended, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(VMLockOwner::cli(ended).isAlive());
    ::waitpid(ended, nullptr, 0);
}

TEST_F(VMLockOwnerFile, AProcessOfAnotherUserIsAliveAndItsLockStays) {
    // The probe must be refused with EPERM for this test to mean anything. As root that takes a
    // child with fewer rights; as an ordinary user it takes a process that belongs to someone
    // else.
    if (getuid() == 0) {
        // Root is never refused a probe: an unprivileged child probes this root process.
        fs::permissions(m_directory.path().toStdString(), fs::perms::all);
        writeVMLockOwner(VMLockOwner::embedded(getpid()), lock());
        // The child reads this file after it has given up root, so others need the right to read
        // it.
        fs::permissions(lock(), fs::perms(0644));
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0) {
            // The group goes first: once the user is no longer root, the process may not change
            // its group. Exit code 2 tells a failed setup from a failed check, which gives 1.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            errno = 0;
            // Confirms that the kernel really refuses the probe; otherwise isAlive() could be true
            // without the EPERM case being reached.
            const bool refused = ::kill(parent, 0) != 0 && errno == EPERM;
            const bool alive = VMLockOwner::cli(parent).isAlive();
            const bool kept = liveVMLockOwner(lock()) == VMLockOwner::embedded(parent);
            // The child reports through its exit code, since expectations that fail in a forked
            // copy would not reach the parent's results.
            _exit(refused && alive && kept ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child ended by a signal has no exit code, and WEXITSTATUS would then mean nothing.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(fs::exists(lock()));
        return;
    }
    const pid_t other = processOfAnotherUser();
    if (other == 0)
        GTEST_SKIP() << "no process of another user to probe";
    writeVMLockOwner(VMLockOwner::cli(other), lock());
    EXPECT_TRUE(VMLockOwner::cli(other).isAlive());
    EXPECT_EQ(liveVMLockOwner(lock()), VMLockOwner::cli(other));
    EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(VMLockOwnerFile, OnlyAStaleLockIsRemoved) {
    writeVMLockOwner(VMLockOwner::embedded(getpid()), lock());
    EXPECT_EQ(liveVMLockOwner(lock()), VMLockOwner::embedded(getpid()));
    EXPECT_TRUE(fs::exists(lock()));

    writeVMLockOwner(VMLockOwner::cli(deadProcessID()), lock());
    EXPECT_EQ(liveVMLockOwner(lock()), std::nullopt);
    EXPECT_FALSE(fs::exists(lock()));

    writeText(lock(), "not a lock");  // names no process, so there is nothing to call stale
    EXPECT_EQ(liveVMLockOwner(lock()), std::nullopt);
    EXPECT_TRUE(fs::exists(lock()));
}

// Plays the race that the second read in liveVMLockOwner() is there for: the lock is stale at the
// first read and has a live owner by the time the flock is free. Without that second read the new
// owner's lock would be deleted.
TEST_F(VMLockOwnerFile, AStaleLockClaimedSinceItWasReadStays) {
    writeVMLockOwner(VMLockOwner::cli(deadProcessID()), lock());
    std::optional<VMLockOwner> seen;
    std::thread prober;
    {
        // Holding the flock every claim takes: the prober reads the stale lock, then waits here.
        const pelko::platform::FolderLock claiming(lock().parent_path());
        prober = std::thread([&] { seen = liveVMLockOwner(lock()); });
        // Time for the prober to read the stale lock and reach the flock. If it starts later than
        // this it finds the live lock at its first read, and the expectations hold all the same,
        // though the race is then not exercised.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Written directly because claimVMLock() would take the flock that this thread already
        // holds.
        writeVMLockOwner(VMLockOwner::embedded(getpid()), lock());
    }
    // The join must come before `seen` is read, as the other thread writes it without further
    // synchronization.
    prober.join();
    EXPECT_EQ(seen, VMLockOwner::embedded(getpid()));
    EXPECT_EQ(readVMLockOwner(lock()), VMLockOwner::embedded(getpid()));
}

TEST_F(VMLockOwnerFile, AHolderFoundStaleOrStoppedRemovesOnlyItsOwnLock) {
    const pid_t stopped = deadProcessID();
    struct Row {
        const char* name;
        std::optional<VMLockOwner> holder;
        bool remains;
    };
    const Row rows[] = {
        {"the stopped holder's lock goes", VMLockOwner::cli(stopped), false},
        {"the embedded form of it too", VMLockOwner::embedded(stopped), false},
        {"a lock claimed since stays", VMLockOwner::embedded(getpid()), true},
        {"no lock is no error", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The third row leaves its lock in place; without this the last row would start with that
        // lock instead of none.
        removeVMLock(lock());
        if (row.holder)
            writeVMLockOwner(*row.holder, lock());
        removeVMLockHeldBy(stopped, lock());
        EXPECT_EQ(fs::exists(lock()), row.remains);
    }
}

namespace {

// What this process holds open while it is asked whether it runs the VM of `bundle`.
enum class Held { nothing, theDisk, aCopyOfTheDisk, theFileElsewhere };
// What stands at the bundle's "disk.img": a file of its own, a link to the file elsewhere, a
// second name (a hard link) of the file elsewhere, or nothing.
enum class Disk { ownFile, linkToElsewhere, secondNameOfElsewhere, missing };

// A pairing of what this process has open with what stands at the bundle's disk path, and whether
// that makes it the one running the VM.
struct RunsVMRow {
    const char* name;
    Held held;
    Disk disk;
    bool runs;
};

void PrintTo(const RunsVMRow& row, std::ostream* out) {
    *out << row.name;
}

class VMLockOwnerRunsVM : public ::testing::TestWithParam<RunsVMRow> {};

// The first row is the one that counts. An identical copy fails because files are compared by
// device and inode, not by content; a link fails because it is not a regular file; a second name
// fails on the link count of 2, even when the process holds that very file.
const RunsVMRow runsVMRows[] = {
    {"HoldsTheDisk", Held::theDisk, Disk::ownFile, true},
    {"HoldsNothing", Held::nothing, Disk::ownFile, false},
    {"HoldsAnIdenticalCopyOfTheDisk", Held::aCopyOfTheDisk, Disk::ownFile, false},
    {"TheDiskIsALinkToAFileItHolds", Held::theFileElsewhere, Disk::linkToElsewhere, false},
    {"TheDiskIsASecondNameOfAFileItHolds", Held::theFileElsewhere, Disk::secondNameOfElsewhere, false},
    {"HoldsTheDiskThatHasASecondName", Held::theDisk, Disk::secondNameOfElsewhere, false},
    {"TheBundleHasNoDisk", Held::aCopyOfTheDisk, Disk::missing, false},
};

}  // namespace

TEST_P(VMLockOwnerRunsVM, OnlyAProcessHoldingTheBundlesOwnDiskRunsIt) {
    const RunsVMRow& row = GetParam();
    BundleFolder folder;
    const fs::path bundle = folder.path() / "Dev.PelkoVM";
    const fs::path elsewhere = folder.path() / "elsewhere.img";
    fs::create_directories(bundle);
    writeText(elsewhere, "disk bytes");
    if (row.disk == Disk::linkToElsewhere)
        fs::create_symlink(elsewhere, bundle / "disk.img");
    else if (row.disk == Disk::secondNameOfElsewhere)
        fs::create_hard_link(elsewhere, bundle / "disk.img");
    else if (row.disk == Disk::ownFile)
        writeText(bundle / "disk.img", "disk bytes");

    // A copy of the disk and the file elsewhere are the same path here. What differs is the
    // bundle's side: with a file of its own, that path holds equal bytes in another inode.
    const fs::path opened = row.held == Held::theDisk ? bundle / "disk.img" : elsewhere;
    // The descriptor is kept open across the checks below, as runsVM() finds it by listing this
    // process's descriptors in /proc.
    const int held = row.held == Held::nothing ? -1 : ::open(opened.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(row.held == Held::nothing || held >= 0);
    const VMFileLayout layout(bundle);
    EXPECT_EQ(VMLockOwner::cli(getpid()).runsVM(layout), row.runs);
    // The kind of owner must make no difference: the answer rests on the process identifier and
    // the disk.
    EXPECT_EQ(VMLockOwner::embedded(getpid()).runsVM(layout), row.runs);
    EXPECT_FALSE(VMLockOwner::cli(deadProcessID()).runsVM(layout));
    EXPECT_FALSE(VMLockOwner::cli(0).runsVM(layout));
    if (held >= 0)
        ::close(held);
    // The same process and disk as before, so where the first row said yes, the closed descriptor
    // is what turns the answer to no.
    EXPECT_FALSE(VMLockOwner::cli(getpid()).runsVM(layout)) << "nothing is held any more";
}

// The row names become part of the test names, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, VMLockOwnerRunsVM, ::testing::ValuesIn(runsVMRows),
                         [](const auto& info) { return std::string(info.param.name); });
