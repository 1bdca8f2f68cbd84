// The programs the real guest program runs end with it, however they left their group or session,
// stand still from a save until the machine goes on, and leave no zombies behind.
#include "peers/guest/GuestProcessTestSupport.h"
#include "peers/guest/GuestPrograms.h"
#include "peers/guest/ProgramStart.h"
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/MainLoop.h"
#include "platform/virt/LeavingProgramTestSupport.h"
#include "platform/virt/ProcessStat.h"
#include "platform/virt/ProcessTree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using pelko::testing::fileContents;

namespace pelko::guest::testing {

using platform::ProcessTree;
using platform::UniqueFd;
using platform::testing::LeavingRow;

namespace {

using pelko::testing::runMainLoopUntil;

std::size_t lineCount(const std::string& text) {
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

// How long a condition is waited for: long enough for a loaded machine.
constexpr std::chrono::seconds waitLimit{20};

// Every thread of the process stopped by a signal.
bool standsStill(pid_t pid) {
    bool any = false;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        const auto stat = platform::readProcessStat(it->path() / "stat");
        if (stat && stat->state != 'T' && stat->state != 't')
            return false;
        any = any || stat.has_value();
    }
    return any;
}

// A guest with a disk, and a program of it that writes numbered lines to "lines" without end;
// the program is ended by the test should the guest have left it running.
class GuestProgramsTest : public ::testing::TestWithParam<LeavingRow> {
protected:
    void TearDown() override {
        if (m_program && !ProcessTree::hasEnded(m_program)) {
            ProcessTree::signal(m_program, SIGKILL);
            ADD_FAILURE() << "the guest's program outlived it";
        }
        m_guest.kill();
        EXPECT_FALSE(programRunsWith(m_guest.runtime()));
    }

    fs::path disk() const { return m_guest.scratch() / "disk.img"; }
    fs::path root() const { return m_guest.scratch() / "root"; }

    // A start from the disk alone: whatever the working copy held is gone first.
    bool startFromTheDisk(std::vector<std::string> arguments = {}) {
        fs::remove_all(root());
        fs::create_directories(root());
        arguments.insert(arguments.begin(), {"--disk", disk().string()});
        return m_guest.start(arguments);
    }

    // Starts the line writer and returns once it has written a few lines, holding it by a pidfd.
    void startWriter() {
        const std::string program = "echo $$ > pid; i=0; while :; do i=$((i+1)); echo $i >> lines; done";
        ASSERT_EQ(m_guest.json("POST", "/api/v1/exec",
                               nlohmann::json{{"command", GetParam().command(program)}})["status"],
                  200);
        ASSERT_TRUE(
            runMainLoopUntil([&] { return lineCount(fileContents(m_guest.home() / "pid")) == 1; }, waitLimit));
        const pid_t pid = std::stoi(fileContents(m_guest.home() / "pid"));
        m_program.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
        ASSERT_TRUE(m_program);
        m_programPid = pid;
        ASSERT_TRUE(
            runMainLoopUntil([&] { return lineCount(fileContents(m_guest.home() / "lines")) >= 50; }, waitLimit));
    }

    // What the disk holds of "lines", read into a folder of its own.
    std::string linesOnTheDisk() {
        const fs::path peek = m_guest.scratch() / "peek";
        fs::remove_all(peek);
        platform::GuestDiskStore(disk()).restore(peek);
        return fileContents(peek / fs::relative(m_guest.home(), root()) / "lines");
    }

    // Stops the guest as a paused machine is stopped to save it: every thread.
    void pauseTheGuest() {
        ::kill(m_guest.pid(), SIGSTOP);
        ASSERT_TRUE(runMainLoopUntil([&] { return standsStill(m_guest.pid()); }, waitLimit));
    }

    GuestProcess m_guest;
    UniqueFd m_program;
    pid_t m_programPid = 0;
};

INSTANTIATE_TEST_SUITE_P(Ways, GuestProgramsTest, ::testing::ValuesIn(platform::testing::leavingRows),
                         platform::testing::leavingRowName);

// The stop ends the program before the last write-back: the disk has the working copy as the
// stop left it, and a start from the disk alone gives exactly that.
TEST_P(GuestProgramsTest, AStopEndsTheProgramBeforeTheLastWriteBack) {
    std::ofstream(disk()).close();
    fs::resize_file(disk(), 64 << 20);
    ASSERT_TRUE(startFromTheDisk());
    startWriter();
    EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(m_guest.waitForExit());
    EXPECT_TRUE(ProcessTree::hasEnded(m_program));
    const std::string onTheDisk = linesOnTheDisk();
    const std::string left = fileContents(m_guest.home() / "lines");
    EXPECT_GE(lineCount(left), 50u);
    EXPECT_EQ(lineCount(onTheDisk), lineCount(left));
    EXPECT_TRUE(onTheDisk == left);

    ASSERT_TRUE(startFromTheDisk());
    EXPECT_TRUE(fileContents(m_guest.home() / "lines") == left);
}

// A save freezes the program before its write-back: the disk holds the working copy of that
// moment and nothing written after it. What follows the save decides the program's fate.
TEST_P(GuestProgramsTest, ASaveHoldsTheProgramStillFromItsWriteBack) {
    enum class Then { theMachineEnds, theMachineResumes, itRunsOn };
    struct Row {
        const char* name;
        // Saved by a paused machine, which continues the guest only for the save.
        bool paused;
        Then then;
    };
    const Row rows[] = {
        {"a suspend: the machine ends, and a restore comes back to that moment", true, Then::theMachineEnds},
        {"a failed suspend: the machine resumes, and the program with it", true, Then::theMachineResumes},
        {"a save of a running guest: the program runs on once it is saved", false, Then::itRunsOn},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(disk()).close();
        fs::resize_file(disk(), 64 << 20);
        ASSERT_TRUE(startFromTheDisk());
        startWriter();
        const fs::path save = m_guest.scratch() / "state.save";
        if (row.paused) {
            pauseTheGuest();
            ::kill(m_guest.pid(), SIGCONT);
        }
        ASSERT_EQ(m_guest.control({{"op", "saveState"}, {"path", save.string()}, {"paused", row.paused}}),
                  nlohmann::json({{"ok", true}}));
        if (row.paused)
            pauseTheGuest();

        if (row.paused) {
            // Read in this order, a program still writing would show more lines in the working copy.
            EXPECT_TRUE(standsStill(m_programPid));
            const std::string onTheDisk = linesOnTheDisk();
            const std::string working = fileContents(m_guest.home() / "lines");
            EXPECT_EQ(lineCount(onTheDisk), lineCount(working));
            EXPECT_TRUE(onTheDisk == working);
            if (row.then == Then::theMachineEnds) {
                m_guest.kill();
                EXPECT_TRUE(ProcessTree::hasEnded(m_program));
                ASSERT_TRUE(startFromTheDisk({"--restore", save.string()}));
                EXPECT_TRUE(fileContents(m_guest.home() / "lines") == onTheDisk);
            } else {
                ::kill(m_guest.pid(), SIGCONT);
                EXPECT_TRUE(runMainLoopUntil(
                    [&] { return lineCount(fileContents(m_guest.home() / "lines")) > lineCount(working); },
                    waitLimit));
            }
        } else {
            const std::size_t saved = lineCount(fileContents(m_guest.home() / "lines"));
            EXPECT_TRUE(runMainLoopUntil(
                [&] { return lineCount(fileContents(m_guest.home() / "lines")) > saved; }, waitLimit));
        }
        if (row.then != Then::theMachineEnds) {
            EXPECT_EQ(m_guest.ctl({"stop"}).first, 0);
            ASSERT_TRUE(m_guest.waitForExit());
            EXPECT_TRUE(ProcessTree::hasEnded(m_program));
            EXPECT_TRUE(linesOnTheDisk() == fileContents(m_guest.home() / "lines"));
        }
        m_guest.kill();
        m_program.reset();
    }
}

// Orphans come to the guest when their parents end; it reaps them once they end in turn.
TEST(GuestProgramsReapingTest, OrphansThatEndLeaveNoZombies) {
    GuestProcess guest;
    ASSERT_TRUE(guest.start());
    // Each waiter outlives the subshell that started it, and lives on until the test says "go".
    const std::string waiter = "while [ ! -e go ]; do sleep 0.05; done";
    ASSERT_EQ(guest.json(
                  "POST", "/api/v1/exec",
                  nlohmann::json{{"command", "for i in 1 2 3 4 5 6 7 8; do (sh -c '" + waiter +
                                                 "' >/dev/null 2>&1 & echo $! >> orphans); done"}})["status"],
              200);
    std::vector<pid_t> orphans;
    std::istringstream listed(fileContents(guest.home() / "orphans"));
    for (pid_t pid; listed >> pid;)
        orphans.push_back(pid);
    ASSERT_EQ(orphans.size(), 8u);
    const auto parentOf = [](pid_t pid) {
        const auto stat = platform::readProcessStat("/proc/" + std::to_string(pid) + "/stat");
        return stat ? stat->parent : pid_t(0);
    };
    for (const pid_t orphan : orphans)
        EXPECT_TRUE(runMainLoopUntil([&] { return parentOf(orphan) == guest.pid(); }, waitLimit)) << orphan;
    std::ofstream(guest.home() / "go").close();
    // Reaped, an orphan is gone from /proc (its number may come back for another parent).
    for (const pid_t orphan : orphans)
        EXPECT_TRUE(runMainLoopUntil([&] { return parentOf(orphan) != guest.pid(); }, waitLimit)) << orphan;
    EXPECT_EQ(guest.ctl({"stop"}).first, 0);
    ASSERT_TRUE(guest.waitForExit());
    EXPECT_FALSE(programRunsWith(guest.runtime()));
}

// In a process of its own that adopts its children as the guest does: a start is held after its
// child, which ends at once, while orphans end; they are reaped meanwhile, and the held start's
// child is left for its starter, who gets its own exit status. Exits 0 when all held.
[[noreturn]] void reapWhileAStartIsHeld() {
    const auto fail = [](const char* what) {
        std::fputs(what, stderr);
        std::_Exit(1);
    };
    GuestPrograms::adopt();
    int spawned[2], release[2], orphansGo[2];
    if (::pipe2(spawned, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0 ||
        ::pipe2(orphansGo, O_CLOEXEC) != 0)
        fail("no pipes\n");
    std::atomic<pid_t> heldChild = -1;
    pid_t started = -1;
    std::thread start([&] {
        started = GuestPrograms::startWaitedFor([&](pid_t& child) {
            heldChild =
                startProgram({"/bin/sh", {"/bin/sh", "-c", "exit 7"}, {}, "/", STDERR_FILENO, STDERR_FILENO},
                             child)
                    .pid;
            char byte = 0;
            [[maybe_unused]] const ssize_t told = ::write(spawned[1], &byte, 1);
            [[maybe_unused]] const ssize_t released = ::read(release[0], &byte, 1);
            return heldChild.load();
        });
    });
    char byte = 0;
    if (::read(spawned[0], &byte, 1) != 1 || heldChild <= 0)
        fail("the held start started nothing\n");
    const auto until = [](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    const auto childrenOfThis = [] { return ProcessTree::childrenOf(::getpid()); };
    const auto heldHasEnded = [&] {
        const auto children = childrenOfThis();
        return std::ranges::any_of(children, [&](const auto& c) { return c.pid == heldChild && c.ended(); });
    };
    if (!until(heldHasEnded))
        fail("the held start's child did not end, or was taken from its starter\n");
    // A parent that leaves eight children, which end once the test closes its end of the pipe.
    if (::fork() == 0) {
        for (int i = 0; i < 8; ++i)
            if (::fork() == 0) {
                ::close(orphansGo[1]);
                [[maybe_unused]] const ssize_t go = ::read(orphansGo[0], &byte, 1);
                ::_exit(0);
            }
        ::_exit(0);
    }
    ::close(orphansGo[1]);
    if (!until([&] { return childrenOfThis().size() == 1; }))
        fail("ended orphans were left unreaped while a start was under way\n");
    if (!heldHasEnded())
        fail("the held start's child was taken from its starter\n");
    [[maybe_unused]] const ssize_t released = ::write(release[1], &byte, 1);
    start.join();
    const int status = GuestPrograms::waitFor(started);
    if (started != heldChild || !WIFEXITED(status) || WEXITSTATUS(status) != 7)
        fail("the held start's starter did not get its child's end\n");
    std::_Exit(0);
}

// A start that stays under way (its child held before its exec) holds up no reaping but its own.
TEST(GuestProgramsReapingTest, OrphansAreReapedWhileAStartIsHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(reapWhileAStartIsHeld(), ::testing::ExitedWithCode(0), "");
}

// A start whose child is a program of the guest's: its end is left to its starter alone.
pid_t startAsTheGuestDoes(pid_t& child) {
    return startProgram({"/bin/sh", {"/bin/sh", "-c", "exit 7"}, {}, "/", STDERR_FILENO, STDERR_FILENO},
                        child)
        .pid;
}

int execFromTheSecondThread(void*) {
    static char shell[] = "/bin/sh", dashC[] = "-c", exit9[] = "exit 9";
    char* argv[] = {shell, dashC, exit9, nullptr};
    ::execve(shell, argv, environ);
    ::_exit(127);
}

int startASecondThreadThatExecs(void* secondStackTop) {
    if (::clone(execFromTheSecondThread, secondStackTop,
                CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FS | CLONE_FILES, nullptr) < 0)
        ::_exit(126);
    for (;;)
        ::pause();
}

// A start whose child exec's from a thread other than its first: the kernel then has it end with
// SIGCHLD, as an orphan does, so that the guest's naming of ended children meets it before them.
// The child is a copy of this process, its threads on stacks made before the clone, calling
// nothing but the system.
pid_t startOneThatExecsFromASecondThread(pid_t& child) {
    static constexpr std::size_t stackSize = 64 * 1024;
    alignas(16) static char firstStack[stackSize];
    alignas(16) static char secondStack[stackSize];
    return ::clone(startASecondThreadThatExecs, firstStack + stackSize, CLONE_PARENT_SETTID,
                   secondStack + stackSize, &child);
}

struct ReapRow {
    const char* name;
    pid_t (*spawn)(pid_t& child);
    int exitCode;
};

// In a process of its own that adopts its children as the guest does: a start whose child has
// ended before its starter waits, while eight orphans end. They are reaped meanwhile, and the
// starter gets its child's own exit code. Exits 0 when all held.
[[noreturn]] void reapBesideAnUnawaitedEnd(const ReapRow& row) {
    const auto fail = [](const std::string& what) {
        std::fputs((what + "\n").c_str(), stderr);
        std::_Exit(1);
    };
    GuestPrograms::adopt();
    int go[2], told[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(told, O_CLOEXEC) != 0)
        fail("no pipes");
    const pid_t started = GuestPrograms::startWaitedFor(row.spawn);
    const UniqueFd startedEnd(int(::syscall(SYS_pidfd_open, started, 0)));
    pollfd ended{startedEnd.get(), POLLIN, 0};
    if (started <= 0 || !startedEnd ||
        ::poll(&ended, 1, int(std::chrono::milliseconds(waitLimit).count())) != 1)
        fail("the start's child did not end");
    // A parent that leaves eight children, each telling its pid and ending once `go` is closed.
    constexpr int orphanCount = 8;
    if (::fork() == 0) {
        for (int i = 0; i < orphanCount; ++i)
            if (::fork() == 0) {
                ::close(go[1]);
                const pid_t self = ::getpid();
                char byte = 0;
                [[maybe_unused]] const ssize_t sent = ::write(told[1], &self, sizeof(self));
                ::close(told[1]);
                [[maybe_unused]] const ssize_t went = ::read(go[0], &byte, 1);
                ::_exit(0);
            }
        ::_exit(0);
    }
    ::close(told[1]);
    std::vector<UniqueFd> orphans;
    for (pid_t orphan = 0; orphans.size() < std::size_t(orphanCount) &&
                           ::read(told[0], &orphan, sizeof(orphan)) == ssize_t(sizeof(orphan));)
        orphans.emplace_back(int(::syscall(SYS_pidfd_open, orphan, 0)));
    if (orphans.size() != std::size_t(orphanCount) || !std::ranges::all_of(orphans, &UniqueFd::operator bool))
        fail("the orphans did not all start");
    ::close(go[1]);
    // Reaped, an orphan is no child to wait for any more.
    const auto reaped = [](const UniqueFd& orphan) {
        siginfo_t info{};
        return ::waitid(P_PIDFD, id_t(orphan.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
               errno == ECHILD;
    };
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (!std::ranges::all_of(orphans, reaped) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::ranges::all_of(orphans, reaped))
        fail("ended orphans were left unreaped beside a start's ended child");
    const int status = GuestPrograms::waitFor(started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != row.exitCode)
        fail("the starter did not get its child's end");
    std::_Exit(0);
}

void PrintTo(const ReapRow& row, std::ostream* out) {
    *out << row.name;
}

class GuestProgramsReapingBesideAStartTest : public ::testing::TestWithParam<ReapRow> {};

const ReapRow reapRows[] = {
    {"a_program_started_as_the_guest_does", startAsTheGuestDoes, 7},
    {"a_program_that_execs_from_its_second_thread", startOneThatExecsFromASecondThread, 9},
};

INSTANTIATE_TEST_SUITE_P(Children, GuestProgramsReapingBesideAStartTest, ::testing::ValuesIn(reapRows),
                         [](const ::testing::TestParamInfo<ReapRow>& info) {
                             return std::string(info.param.name);
                         });

// Orphans that end beside a start's ended child, which its starter has yet to wait for, are reaped,
// and the child is left to its starter.
TEST_P(GuestProgramsReapingBesideAStartTest, OrphansAreReapedAndTheStarterGetsItsChildsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(reapBesideAnUnawaitedEnd(GetParam()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelko::guest::testing
