// The guest's programs live no longer than the guest, however it ends and however they left its
// group or session, and stand still while the machine is paused.
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/ChildProcess.h"
#include "platform/virt/DiskImageLock.h"
#include "platform/virt/LeavingProgramTestSupport.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RunningMachineTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using pelko::testing::fileContents;

namespace pelko::platform {
namespace {

using pelko::testing::runMainLoopUntil;
using State = VirtualMachine::State;
using testing::failureOf;
using testing::LeavingRow;
using testing::onQueue;

// How long a condition is waited for: long enough for a loaded machine.
constexpr std::chrono::seconds waitLimit{30};

// Whether the file stays as it is over a short while: a program that still ran would have added a
// line (one a tick) by then, also on a loaded machine.
bool staysStill(const fs::path& file) {
    const std::string before = fileContents(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return fileContents(file) == before;
}

// The process that the guest's programs run below: the machine's warden's only child.
pid_t guestOf(pid_t warden) {
    for (const ProcessEntry& child : ProcessTree::childrenOf(warden))
        if (!child.ended())
            return child.pid;
    return 0;
}

// A machine with an installed disk whose guest runs a program that writes a numbered line to
// "lines" in its home a tick, through a `sleep` of its own each time.
class MachineProgramsTest : public ::testing::TestWithParam<LeavingRow> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        fs::create_directories(scratch() / "vm");
        m_configuration = testing::makeInstalledConfiguration(scratch() / "vm");
    }

    void TearDown() override {
        if (m_machine && (stateOnItsQueue() == State::running || stateOnItsQueue() == State::paused)) {
            EXPECT_EQ(failureOf(stop()), "");
        }
        m_machine.reset();
        if (m_program && !ProcessTree::hasEnded(m_program)) {
            ProcessTree::signal(m_program, SIGKILL);
            ADD_FAILURE() << "the guest's program outlived it";
        }
        EXPECT_EQ(testing::childProcesses(), std::vector<int>{}) << "A guest outlived its machine.";
    }

    fs::path scratch() const { return fs::path(m_folder.path().toStdString()); }
    fs::path disk() const { return scratch() / "vm" / "disk.img"; }
    fs::path home() const {
        for (const auto& entry : fs::directory_iterator(GuestDiskStore::workingFolder(disk()) / "Users"))
            return entry.path();
        return {};
    }
    fs::path lines() const { return home() / "lines"; }

    static std::string writerCommand() {
        const std::string program =
            "echo $$ > pid; i=0; while :; do i=$((i+1)); echo $i >> lines; sleep 0.01; done";
        return nlohmann::json{{"command", GetParam().command(program)}}.dump();
    }

    // Holds the writer once it has written a few lines.
    void holdWriter() {
        ASSERT_TRUE(runMainLoopUntil([&] { return fileContents(home() / "pid").ends_with("\n"); }, waitLimit));
        const pid_t pid = std::stoi(fileContents(home() / "pid"));
        m_program.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
        ASSERT_TRUE(m_program);
        m_programPid = pid;
        ASSERT_TRUE(runMainLoopUntil(
            [&] {
                const std::string text = fileContents(lines());
                return std::count(text.begin(), text.end(), '\n') >= 20;
            },
            waitLimit));
    }

    void startMachineAndWriter() {
        m_machine =
            std::make_shared<VirtualMachine>(m_configuration, DispatchQueue::makeSerial("test.machine"));
        m_machine->setDelegate(&m_delegate);
        ASSERT_EQ(failureOf(onQueue(*m_machine, [](VirtualMachine& m,
                                                   Completion<void> done) { m.start(std::move(done)); })),
                  "");
        // What an earlier writer left in the working copy is not this one's.
        fs::remove(home() / "pid");
        fs::remove(lines());
        const std::string reply = testing::agentRequest(*m_machine, "POST", "/api/v1/exec", writerCommand());
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
        holdWriter();
    }

    Result<void> stop() {
        return onQueue(*m_machine, [](VirtualMachine& m, Completion<void> done) { m.stop(std::move(done)); });
    }
    Result<void> pause() {
        return onQueue(*m_machine,
                       [](VirtualMachine& m, Completion<void> done) { m.pause(std::move(done)); });
    }
    Result<void> resume() {
        return onQueue(*m_machine,
                       [](VirtualMachine& m, Completion<void> done) { m.resume(std::move(done)); });
    }
    Result<void> save(const fs::path& file) {
        return onQueue(*m_machine, [file](VirtualMachine& m, Completion<void> done) {
            m.saveMachineState(file, std::move(done));
        });
    }

    State stateOnItsQueue() {
        State state = State::stopped;
        onQueue(*m_machine, [&](VirtualMachine& m) { state = m.state(); });
        return state;
    }

    // The writer and every process of it stand still.
    bool writerStandsStill() const {
        if (!ProcessTree::standsStill(m_programPid))
            return false;
        for (const ProcessEntry& process : ProcessTree::below(m_programPid))
            if (!ProcessTree::standsStill(process.pid))
                return false;
        return true;
    }

    QTemporaryDir m_folder;
    // Runtime folders of our own, as the machine tests have.
    pelko::testing::ScopedEnvironment m_runtime{"XDG_RUNTIME_DIR", m_folder.path().toStdString()};
    std::shared_ptr<VirtualMachineConfiguration> m_configuration;
    testing::RecordingDelegate m_delegate;
    std::shared_ptr<VirtualMachine> m_machine;
    UniqueFd m_program;
    pid_t m_programPid = 0;
};

INSTANTIATE_TEST_SUITE_P(Ways, MachineProgramsTest, ::testing::ValuesIn(testing::leavingRows),
                         testing::leavingRowName);

// However the guest ends, its program is gone by the time the machine reports the end, and the
// working copy is left as the program last wrote it.
TEST_P(MachineProgramsTest, EndWithTheGuestHoweverItEnds) {
    struct Row {
        const char* end;
        std::function<void()> cause;
        State state;
    };
    const Row rows[] = {
        {"killed outright", [] { ::kill(guestOf(testing::childProcesses().at(0)), SIGKILL); }, State::error},
        {"crashed",
         [this] {
             testing::guestControl(*m_machine, {{"op", "crash"}});
         },
         State::error},
        {"stopped by the machine", [this] { EXPECT_EQ(failureOf(stop()), ""); }, State::stopped},
        {"stopped by the machine while paused",
         [this] {
             ASSERT_EQ(failureOf(pause()), "");
             EXPECT_EQ(failureOf(stop()), "");
         },
         State::stopped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.end);
        startMachineAndWriter();
        const pid_t warden = testing::childProcesses().at(0);
        row.cause();
        ASSERT_TRUE(runMainLoopUntil([&] { return stateOnItsQueue() == row.state; }, waitLimit));
        // Reported once the warden has ended, which is after everything below it.
        EXPECT_TRUE(runMainLoopUntil([&] { return ::kill(warden, 0) != 0; }, waitLimit));
        EXPECT_TRUE(ProcessTree::hasEnded(m_program));
        EXPECT_TRUE(staysStill(lines()));
        m_machine.reset();
        m_program.reset();
    }
}

// A pause stops the program with the guest, a save of the paused machine leaves it stopped, and
// the resume lets it go on where it stood.
TEST_P(MachineProgramsTest, StandStillWhileTheMachineIsPaused) {
    startMachineAndWriter();
    ASSERT_EQ(failureOf(pause()), "");
    EXPECT_TRUE(writerStandsStill());
    EXPECT_TRUE(staysStill(lines()));

    const std::string beforeTheSave = fileContents(lines());
    ASSERT_EQ(failureOf(save(scratch() / "state.save")), "");
    EXPECT_EQ(stateOnItsQueue(), State::paused);
    EXPECT_TRUE(writerStandsStill());
    EXPECT_TRUE(fileContents(lines()) == beforeTheSave);

    ASSERT_EQ(failureOf(resume()), "");
    EXPECT_TRUE(runMainLoopUntil([&] { return fileContents(lines()).size() > beforeTheSave.size(); }, waitLimit));
    EXPECT_TRUE(fileContents(lines()).starts_with(beforeTheSave));
}

// The machine's disk stays locked while its guest's programs may run: the warden holds it too,
// for as long as the guest and what it started live.
TEST_P(MachineProgramsTest, TheirDiskStaysLockedUntilTheyAreGone) {
    startMachineAndWriter();
    const pid_t warden = testing::childProcesses().at(0);
    bool holdsTheDisk = false;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(warden) + "/fd")) {
        std::error_code error;
        holdsTheDisk = holdsTheDisk || fs::read_symlink(entry.path(), error) == disk();
    }
    EXPECT_TRUE(holdsTheDisk);
}

// The process that runs the machine ends without a word (a SIGKILL): the warden it started ends
// the guest and its programs, and only then lets go of the disk.
TEST_P(MachineProgramsTest, EndWhenTheMachinesProcessIsKilled) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    UniqueFd reportReader(report[0]);
    UniqueFd reportWriter(report[1]);
    const auto machineProcess =
        ChildProcess::start(PELKO_MACHINE_PROCESS, {PELKO_MACHINE_PROCESS, disk().string(), "00ff00ff"}, {},
                            {reportWriter.get()});
    reportWriter.reset();
    // Told once the guest is ready; nothing when it failed to start.
    std::string runtime = testing::readToEnd(reportReader.get());
    ASSERT_TRUE(runtime.ends_with("\n")) << "The machine's process did not start its guest.";
    runtime.pop_back();
    const fs::path folder = runtime;

    const pid_t warden = guestOf(machineProcess->pid());
    ASSERT_GT(warden, 0);
    UniqueFd wardenHeld(int(::syscall(SYS_pidfd_open, warden, 0)));
    ASSERT_TRUE(wardenHeld);
    const std::string reply =
        testing::agentRequestAt(folder / "vsock-5000.sock", "POST", "/api/v1/exec", writerCommand());
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    holdWriter();

    EXPECT_EQ(machineProcess->kill(), (ChildProcess::ExitStatus{true, SIGKILL}));
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            try {
                DiskImageLock again(disk());
                return true;
            } catch (const VirtError&) {
                return false;
            }
        },
        waitLimit));
    EXPECT_TRUE(ProcessTree::hasEnded(m_program));
    EXPECT_TRUE(runMainLoopUntil([&] { return ProcessTree::hasEnded(wardenHeld); }, waitLimit));
    EXPECT_TRUE(staysStill(lines()));
}

}  // namespace
}  // namespace pelko::platform
