// A freeze of the processes below one stops a program that starts another through vfork, also
// when it comes between that start and the other's exec.
#include "platform/virt/ProcessTree.h"

#include "platform/files/UniqueFd.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>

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

}  // namespace
}  // namespace pelko::platform
