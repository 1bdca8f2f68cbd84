// Nothing a guest starts outlives its machine, however quickly it changes its numbers, whatever
// signals it ignores, and also when the warden itself is killed; and a fork loop in a guest stops
// at the guest's bound. Every process of a test's guest works in the test's folder, which is how
// what is left of them is counted.
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RunningMachineTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace pelko::platform {
namespace {

using pelko::testing::runMainLoopUntil;
using State = VirtualMachine::State;
using testing::failureOf;
using testing::onQueue;

// How long a condition is waited for: long enough for a loaded machine.
constexpr std::chrono::seconds waitLimit{120};

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The processes that work in the folder or below it.
int processesWorkingIn(const fs::path& folder) {
    const std::string inside = folder.string() + "/";
    int count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        const std::string cwd = fs::read_symlink(it->path() / "cwd", unreadable).string() + "/";
        count += !unreadable && cwd.starts_with(inside);
    }
    return count;
}

// A machine with an installed disk in a folder of the test's; its guest's programs, told to stop
// by a file there, end themselves once the test is over, should the machine have left them.
class GuestCageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        if (auto probe = GuestCage::make())
            probe->end(ProcessTree::Clock::now() + waitLimit);
        else
            GTEST_SKIP() << "This host lets no process make a pids cgroup: a guest runs without a cage.";
        fs::create_directories(scratch() / "vm");
        m_configuration = testing::makeInstalledConfiguration(scratch() / "vm");
    }

    void TearDown() override {
        if (m_machine && (stateOnItsQueue() == State::running || stateOnItsQueue() == State::paused)) {
            EXPECT_EQ(failureOf(stop()), "");
        }
        m_machine.reset();
        std::ofstream(stopFile()).close();
        EXPECT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit))
            << "A program of the guest did not end even when told to.";
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{}) << "A guest outlived its machine.";
    }

    fs::path scratch() const { return fs::path(m_folder.path().toStdString()); }
    fs::path stopFile() const { return scratch() / "stop"; }
    fs::path home() const {
        const fs::path disk = scratch() / "vm" / "disk.img";
        for (const auto& entry : fs::directory_iterator(GuestDiskStore::workingFolder(disk) / "Users"))
            return entry.path();
        return {};
    }

    void startMachine() {
        m_machine =
            std::make_shared<VirtualMachine>(m_configuration, DispatchQueue::makeSerial("test.machine"));
        m_machine->setDelegate(&m_delegate);
        ASSERT_EQ(failureOf(onQueue(*m_machine, [](VirtualMachine& m,
                                                   Completion<void> done) { m.start(std::move(done)); })),
                  "");
    }

    // Runs the shell command in the guest, in its home.
    void run(const std::string& command) {
        const std::string reply = testing::agentRequest(*m_machine, "POST", "/api/v1/exec",
                                                        nlohmann::json{{"command", command}}.dump());
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    }

    Result<void> stop() {
        return onQueue(*m_machine, [](VirtualMachine& m, Completion<void> done) { m.stop(std::move(done)); });
    }

    State stateOnItsQueue() {
        State state = State::stopped;
        onQueue(*m_machine, [&](VirtualMachine& m) { state = m.state(); });
        return state;
    }

    QTemporaryDir m_folder;
    // Runtime folders of our own, as the machine tests have.
    pelko::testing::ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_folder.path().toStdString()};
    std::shared_ptr<VirtualMachineConfiguration> m_configuration;
    testing::RecordingDelegate m_delegate;
    std::shared_ptr<VirtualMachine> m_machine;
};

// Each program, started in a session of its own, is gone once the machine has ended, however it
// ended.
TEST_F(GuestCageTest, NoProgramOutlivesItsMachine) {
    struct Program {
        const char* name;
        // Runs until the file `%s` is there.
        const char* shell;
    };
    const Program programs[] = {
        {"one that forks and exits in a loop, its child's parent gone at once",
         "f() { [ -e %s ] && exit 0; f & exit 0; }; f"},
        {"one that ignores every signal it can",
         "trap \"\" HUP INT QUIT USR1 USR2 PIPE ALRM TERM CHLD TSTP TTIN TTOU; "
         "while [ ! -e %s ]; do sleep 0.05; done"},
    };
    struct End {
        const char* name;
        std::function<void()> cause;
        State state;
    };
    const End ends[] = {
        {"stopped by the machine", [this] { EXPECT_EQ(failureOf(stop()), ""); }, State::stopped},
        {"its warden killed outright", [] { ::kill(testing::childProcesses().at(0), SIGKILL); },
         State::error},
    };
    for (const Program& program : programs) {
        for (const End& end : ends) {
            SCOPED_TRACE(std::string(program.name) + ", " + end.name);
            startMachine();
            fs::remove(home() / "started");
            std::string shell = program.shell;
            shell.replace(shell.find("%s"), 2, stopFile().string());
            run("setsid sh -c 'touch started; " + shell + "' >/dev/null 2>&1 &");
            ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(home() / "started"); }, waitLimit));

            end.cause();
            ASSERT_TRUE(runMainLoopUntil([&] { return stateOnItsQueue() == end.state; }, waitLimit));
            EXPECT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit))
                << processesWorkingIn(scratch()) << " processes of the guest are left.";
            m_machine.reset();
            // Whatever got away ends itself before the next row.
            std::ofstream(stopFile()).close();
            ASSERT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit));
            fs::remove(stopFile());
        }
    }
}

// A loop that forks as fast as it can gets no further than the guest's bound, and what it started
// ends with the machine.
TEST_F(GuestCageTest, AForkLoopStopsAtTheGuestsBound) {
    startMachine();
    // Bounded itself a little past the guest's bound, so that a host without it is not flooded.
    const int attempts = GuestCage::taskLimit + 64;
    run("sh -c 'echo $$ > forker; i=0; while [ $i -lt " + std::to_string(attempts) +
        " ]; do sleep 600 & i=$((i+1)); done; touch forked' >/dev/null 2>&1 &");
    ASSERT_TRUE(runMainLoopUntil([&] { return contents(home() / "forker").ends_with("\n"); }, waitLimit));
    const UniqueFd forker(int(::syscall(SYS_pidfd_open, std::stoi(contents(home() / "forker")), 0)));
    ASSERT_TRUE(forker);
    // The loop ends at its first fork refused, or once it has made every attempt.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return ProcessTree::hasEnded(forker) || fs::exists(home() / "forked"); }, waitLimit));
    EXPECT_FALSE(fs::exists(home() / "forked"));
    EXPECT_LE(processesWorkingIn(scratch()), GuestCage::taskLimit);

    EXPECT_EQ(failureOf(stop()), "");
    EXPECT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit));
}

}  // namespace
}  // namespace pelko::platform
