// A freeze of the processes below one stops a program that starts another through vfork, also
// when it comes between that start and the other's exec.
#include "platform/virt/ProcessTree.h"

#include "platform/files/UniqueFd.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/ProcessStat.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace pelko::platform {
namespace {

// Whether SIGSTOP waits in the process's pending signals.
bool stopIsPending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
            if (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGSTOP - 1)))
                return true;
    return false;
}

// A child of this process, ended with everything below it however the test ends.
struct ChildOfTheTest {
    pid_t pid = -1;

    ~ChildOfTheTest() {
        if (pid <= 0)
            return;
        ProcessTree::endBelow(pid, {}, ProcessTree::Clock::now() + std::chrono::seconds(30));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A cgroup v1 freezer cgroup of the test's own, removed however the test ends.
struct FreezerOfTheTest {
    std::filesystem::path folder;

    ~FreezerOfTheTest() {
        for (int attempt = 0; attempt < 3000 && ::rmdir(folder.c_str()) != 0 && errno == EBUSY; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

// A child of this process whose own child, started through vfork, waits before its exec until
// the test lets it go on; the child waits in the vfork meanwhile, with the freeze's stop pending.
TEST(ProcessTreeTest, FreezesAVforkingProgramWhoseChildHasNotYetRunItsProgram) {
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    UniqueFd gateReader(gate[0]);
    UniqueFd gateWriter(gate[1]);
    ChildOfTheTest parent{::fork()};
    ASSERT_GE(parent.pid, 0);
    if (parent.pid == 0) {
        ::close(gate[1]);
        if (::vfork() == 0) {
            char go;
            if (::read(gate[0], &go, 1) == 1)
                ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (;;)
            ::pause();
    }
    gateReader.reset();
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return !ProcessTree::childrenOf(parent.pid).empty(); },
                                          std::chrono::seconds(30)));

    // Only the child and what is below it are the test's to freeze.
    std::set<pid_t> spared;
    for (const ProcessEntry& other : ProcessTree::childrenOf(::getpid()))
        if (other.pid != parent.pid)
            spared.insert(other.pid);
    FrozenProcesses frozen;
    auto freeze = std::async(std::launch::async, [&] {
        return ProcessTree::freezeBelow(::getpid(), spared, frozen,
                                        ProcessTree::Clock::now() + std::chrono::seconds(30));
    });
    // The freeze has come to the child: its own child may go on to its exec now.
    EXPECT_TRUE(
        testing::runMainLoopUntil([&] { return stopIsPending(parent.pid); }, std::chrono::seconds(30)));
    EXPECT_EQ(::write(gateWriter.get(), "g", 1), 1);
    gateWriter.reset();

    EXPECT_TRUE(freeze.get());
    EXPECT_TRUE(ProcessTree::standsStill(parent.pid));
    const auto below = ProcessTree::below(parent.pid);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_TRUE(ProcessTree::standsStill(below.front().pid));
    ProcessTree::thaw(frozen);
}

// A child that a freezer cgroup holds (as a program of the guest's may freeze its leaf) stands
// still for a freeze as it is; the freeze's stop, taken back by the thaw, leaves it running once
// the freezer lets it go.
TEST(ProcessTreeTest, TakesAProgramAFreezerHoldsAsStillAndLeavesItAsItWas) {
    const auto own = cgroupOf(::getpid(), "freezer");
    FreezerOfTheTest hold{own.value_or("/") / ("pelkovm-test-tree-" + std::to_string(::getpid()))};
    if (!own || ::mkdir(hold.folder.c_str(), 0755) != 0 || !std::filesystem::exists(hold.folder / "freezer.state"))
        GTEST_SKIP() << "The host gives this process no cgroup v1 freezer to make a cgroup in.";
    ChildOfTheTest child{::fork()};
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        for (;;)
            ::pause();
    }
    // Thawed before the child is killed and reaped: a frozen process does not die.
    struct Thawed {
        const std::filesystem::path& folder;
        ~Thawed() { writeCgroupFile(folder / "freezer.state", "THAWED"); }
    } thawed{hold.folder};
    ASSERT_TRUE(writeCgroupFile(hold.folder / "cgroup.procs", std::to_string(child.pid)));
    ASSERT_TRUE(writeCgroupFile(hold.folder / "freezer.state", "FROZEN"));
    ASSERT_TRUE(testing::runMainLoopUntil(
        [&] {
            std::string state;
            return std::ifstream(hold.folder / "freezer.state") >> state && state == "FROZEN";
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(ProcessTree::heldByFreezer(child.pid));

    std::set<pid_t> spared;
    for (const ProcessEntry& other : ProcessTree::childrenOf(::getpid()))
        if (other.pid != child.pid)
            spared.insert(other.pid);
    FrozenProcesses frozen;
    EXPECT_TRUE(ProcessTree::freezeBelow(::getpid(), spared, frozen,
                                         ProcessTree::Clock::now() + std::chrono::seconds(30)))
        << "The freeze waited for a program that a freezer holds to stop.";
    ProcessTree::thaw(frozen);
    ASSERT_TRUE(writeCgroupFile(hold.folder / "freezer.state", "THAWED"));
    EXPECT_FALSE(ProcessTree::heldByFreezer(child.pid));
    EXPECT_FALSE(stopIsPending(child.pid)) << "The freeze's stop outlived its thaw.";
    const auto stat = readProcessStat("/proc/" + std::to_string(child.pid) + "/stat");
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->state, 'T') << "The program stands stopped once the freezer let it go.";
}

}  // namespace
}  // namespace pelko::platform
