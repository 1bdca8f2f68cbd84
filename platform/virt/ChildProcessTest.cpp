// Children started and reaped by the supervisor: how they end, what they inherit, and that none
// is left behind.
#include "platform/virt/ChildProcess.h"

#include "platform/virt/RunningMachineTestSupport.h"
#include "platform/virt/VirtError.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

// Runs real programs through ChildProcess::start and checks their exit status, the signals sent to
// them, the descriptors they receive and the error for a program that cannot run. The tests share
// this fixture, whose TearDown runs once the locals of the test body, child handles included, are
// destroyed. A child that was not killed and reaped by then fails the test that started it.
class ChildProcessTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(testing::childProcesses(), std::vector<int>{}); }
};

TEST_F(ChildProcessTest, ReportsHowTheChildEnded) {
    struct Row {
        const char* script;
        ChildProcess::ExitStatus status;
    };
    const std::vector<Row> rows = {
        {"exit 0", {false, 0}},
        {"exit 3", {false, 3}},
        {"kill -ABRT $$", {true, SIGABRT}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        std::atomic<int> handled = 0;
        const auto child =
            ChildProcess::start("/bin/sh", {"/bin/sh", "-c", row.script}, [&](auto) { ++handled; });
        // Returns only after the exit handler has, so the count can be checked right after it; a
        // timeout would give nullopt, which equals no row's status.
        EXPECT_EQ(child->waitForExit(std::chrono::seconds(30)), row.status);
        EXPECT_EQ(child->exitStatus(), row.status);
        EXPECT_EQ(handled, 1);
        // Reaping closed the pidfd, so there is nothing left to signal.
        EXPECT_FALSE(child->sendSignal(SIGTERM));
    }
}

TEST_F(ChildProcessTest, KillEndsAStoppedChildToo) {
    const auto child = ChildProcess::start("/bin/sleep", {"/bin/sleep", "60"});
    EXPECT_TRUE(child->sendSignal(SIGSTOP));
    // A stopped child has not exited and is still unreaped. SIGKILL ends it without a SIGCONT,
    // whereas a SIGTERM would stay pending until the child was continued.
    EXPECT_EQ(child->kill(), (ChildProcess::ExitStatus{true, SIGKILL}));
}

TEST_F(ChildProcessTest, ALostHandleEndsItsChild) {
    auto child = ChildProcess::start("/bin/sleep", {"/bin/sleep", "60"});
    ASSERT_EQ(testing::childProcesses().size(), 1u);
    // The destructor kills the child and waits for the reaping, so TearDown already finds it gone.
    child.reset();
}

TEST_F(ChildProcessTest, InheritsNoDescriptor) {
    // A pipe end that a child inherited would keep the pipe open after this process closes it.
    int fds[2];
    // Made without O_CLOEXEC, so exec alone would leave both ends open in the child; they are gone
    // only because the child closes them itself.
    ASSERT_EQ(::pipe(fds), 0);
    const auto child = ChildProcess::start("/bin/sleep", {"/bin/sleep", "60"});
    ::close(fds[1]);
    pollfd entry{fds[0], POLLIN, 0};
    // With the last write end closed, poll reports the hang-up at once, so a timeout of 0 is
    // enough. A copy held by the sleeping child would make it return 0.
    EXPECT_EQ(::poll(&entry, 1, 0), 1);
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), 0);
    ::close(fds[0]);
}

TEST_F(ChildProcessTest, HandsOverDescriptorsFromItsThirdOn) {
    // Pipes made in an order that puts their write ends where others are to go.
    struct Row {
        const char* name;
        int count;
    };
    const Row rows[] = {{"one", 1}, {"three", 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> readers, writers;
        for (int i = 0; i < row.count; ++i) {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            readers.push_back(fds[0]);
            writers.push_back(fds[1]);
        }
        // If 3 is the first free number, the three write ends are 4, 6 and 8, handed over as 8, 6,
        // 4 to become 3, 4, 5. Placing 6 on 4 directly would destroy the descriptor still meant
        // for 5.
        std::reverse(writers.begin(), writers.end());
        std::string script;
        for (int i = 0; i < row.count; ++i)
            script += "echo " + std::to_string(3 + i) + " >&" + std::to_string(3 + i) + " && ";
        // The steps are joined by &&, so exit code 0 means that every echo worked and that the
        // next number, 6 for three descriptors, is not open.
        script += "[ ! -e /dev/fd/" + std::to_string(3 + row.count) + " ]";
        const auto child = ChildProcess::start("/bin/sh", {"/bin/sh", "-c", script}, {}, writers);
        EXPECT_EQ(child->waitForExit(std::chrono::seconds(30)), (ChildProcess::ExitStatus{false, 0}));
        for (const int writer : writers)
            ::close(writer);
        for (int i = 0; i < row.count; ++i) {
            char text[16] = {};
            // Undoes the reversal: with three pipes, descriptor 3 is the write end of the last
            // one, so readers[2] yields "3".
            EXPECT_GT(::read(readers[std::size_t(row.count - 1 - i)], text, sizeof text), 0);
            EXPECT_EQ(std::string(text), std::to_string(3 + i) + "\n");
            ::close(readers[std::size_t(row.count - 1 - i)]);
        }
    }
}

TEST_F(ChildProcessTest, AProgramThatCannotRunIsAnError) {
    try {
        // The exec fails in the child, which sends its errno back through a pipe; the supervisor
        // reaps that child before start throws.
        ChildProcess::start("/nonexistent/program", {"/nonexistent/program"});
        ADD_FAILURE() << "A missing program started.";
    } catch (const VirtError& error) {
        EXPECT_EQ(error.code(), VirtError::Code::internalError);
        EXPECT_EQ(error.message(),
                  "The program '/nonexistent/program' cannot be run: No such file or directory.");
    }
}

}  // namespace
}  // namespace pelko::platform
