// Nothing a guest starts outlives its machine, however quickly it changes its numbers, whatever
// signals it ignores, and also when the warden itself is killed; a fork loop in a guest stops at
// the guest's bound and leaves the guest room; the guest's CPUs and memory are the machine's, read
// back from the kernel, and a program its memory cannot hold is ended, the guest running on. Every
// process of a test's guest works in the test's folder, which is how what is left of them is
// counted.
#include "platform/files/UniqueFd.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/MainLoop.h"
#include "platform/testing/RunningProcesses.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/virt/ChildProcess.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/GuestCageLeftovers.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/ProcessTree.h"
#include "platform/virt/RunningMachineTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pelko::testing::fileContents;

namespace pelko::platform {
namespace {

using pelko::testing::processesWorkingIn;
using pelko::testing::runMainLoopUntil;
using State = VirtualMachine::State;
using testing::failureOf;
using testing::onQueue;

// How long a condition is waited for: long enough for a loaded machine.
constexpr std::chrono::seconds waitLimit{120};

std::string commandLineOf(pid_t pid) {
    return fileContents("/proc/" + std::to_string(pid) + "/cmdline");
}

// Programs that run until `stopFile` is there: one that forks and exits in a loop, its child's
// parent gone at once, and one that stays, deaf to every signal it can ignore.
std::string hopperAndStayer(const fs::path& stopFile) {
    const std::string stop = stopFile.string();
    return "(f() { [ -e " + stop +
           " ] && exit 0; f & exit 0; }; f) & "
           "trap \"\" HUP INT QUIT USR1 USR2 PIPE ALRM TERM; while [ ! -e " +
           stop + " ]; do sleep 0.05; done";
}

// A machine with an installed disk in a folder of the test's; its guest's programs, told to stop
// by a file there, end themselves once the test is over, should the machine have left them.
class GuestCageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        if (auto probe = GuestCage::make(GuestBounds{}))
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

    // The same, waited for: its reply's body ({} when the guest did not answer 200).
    nlohmann::json runToEnd(const std::string& command) {
        const std::string reply = testing::agentRequest(*m_machine, "POST", "/api/v1/exec",
                                                        nlohmann::json{{"command", command}}.dump());
        const auto body = reply.find("\r\n\r\n");
        if (!reply.starts_with("HTTP/1.1 200") || body == std::string::npos)
            return nlohmann::json::object();
        return nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
    }

    std::string guestLog() { return testing::agentRequest(*m_machine, "GET", "/api/v1/logs"); }

    // The running guest: its warden's only living child.
    pid_t guestProcess() const {
        for (const ProcessEntry& child : ProcessTree::childrenOf(testing::childProcesses().at(0)))
            if (!child.ended())
                return child.pid;
        return 0;
    }

    // The contents of the first of the files that one of the cage's folders has (a bound's file
    // differs between cgroup v1 and v2); nothing when none has any.
    static std::optional<std::string> bound(const GuestCage& cage, std::initializer_list<const char*> files) {
        for (const fs::path& folder : cage.folders())
            for (const char* file : files)
                if (fs::exists(folder / file))
                    return fileContents(folder / file);
        return std::nullopt;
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

// The warden and the guest's keeper both killed (the guest's programs can kill them, being the same
// user): the process that runs the machine ends what is left in the cage and removes it.
TEST_F(GuestCageTest, TheMachineEndsTheCageWhenItsWardenAndKeeperAreKilled) {
    startMachine();
    fs::remove(home() / "started");
    run("setsid sh -c 'touch started; " + hopperAndStayer(stopFile()) + "' >/dev/null 2>&1 &");
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(home() / "started"); }, waitLimit));
    const pid_t warden = testing::childProcesses().at(0);
    std::optional<fs::path> cage;
    pid_t keeper = 0;
    for (const ProcessEntry& guest : ProcessTree::childrenOf(warden)) {
        if (const auto ofGuest = GuestCage::ofProcess(guest.pid))
            cage = ofGuest->folder();
        for (const ProcessEntry& child : ProcessTree::childrenOf(guest.pid))
            if (commandLineOf(child.pid).find(std::string("keep") + '\0') != std::string::npos)
                keeper = child.pid;
    }
    ASSERT_TRUE(cage && cage->filename().string().starts_with(GuestCageLeftovers::prefix));
    ASSERT_GT(keeper, 0);

    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    ASSERT_EQ(::kill(warden, SIGKILL), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return stateOnItsQueue() == State::error; }, waitLimit));
    EXPECT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit))
        << processesWorkingIn(scratch()) << " processes of the guest are left.";
    EXPECT_TRUE(runMainLoopUntil([&] { return !fs::exists(*cage); }, waitLimit)) << *cage << " is left.";
}

// A cage left with programs running in it, its warden, keeper and machine all killed, is ended by
// the next start of any machine: of the whole shape, its warden's leaf is empty.
TEST_F(GuestCageTest, TheNextStartEndsACageWhoseWardenIsGone) {
    const auto parent = pidsCgroupOf(::getpid());
    ASSERT_TRUE(parent);
    const auto freezer = cgroupOf(::getpid(), "freezer");
    struct Row {
        const char* name;
        // Where in the cage its programs are.
        std::string leaf;
        // Also in the freezer's hierarchy, which the end freezes first.
        bool frozen = false;
    };
    const Row rows[] = {
        {"its programs in their leaf", "programs"},
        {"its programs in a cgroup below their leaf", "programs/nested"},
        {"in the freezer's hierarchy too", "programs", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.frozen && (!freezer || *freezer == *parent))
            continue;
        const std::string cage = GuestCageLeftovers::newCageName();
        std::vector<fs::path> folders = {*parent / cage};
        if (row.frozen)
            folders.push_back(*freezer / cage);
        // Started here and left in the cage: the first child is reaped here, the programs it
        // starts go on. This process has threads, so the child makes only system calls.
        const fs::path started = scratch() / "left-started";
        fs::remove(started);
        const std::string shell = "touch " + started.string() + "; " + hopperAndStayer(stopFile());
        const char* const argv[] = {"sh", "-c", shell.c_str(), nullptr};
        const std::string home = scratch().string();
        std::vector<std::string> procs;
        for (const fs::path& folder : folders)
            procs.push_back((folder / row.leaf / "cgroup.procs").string());
        // Any start meanwhile (another test's) may end the cage before a program is in it.
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 20) << "The cage was ended before a program entered it, each time.";
            // The warden's leaf is in the pids hierarchy alone.
            for (const fs::path& folder : folders)
                for (const fs::path& made : {folder, folder / "warden", folder / "guest", folder / "programs",
                                             folder / row.leaf}) {
                    // One removed meanwhile leaves the next one nowhere to go: the program's entry
                    // fails, and the cage is made again.
                    if (made != folder / "warden" || folder == folders.front())
                        ::mkdir(made.c_str(), 0755);
                }
            const pid_t program = ::fork();
            ASSERT_GE(program, 0);
            if (program == 0) {
                for (const std::string& file : procs) {
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                    if (fd < 0 || ::write(fd, "0", 1) != 1)
                        ::_exit(1);
                    ::close(fd);
                }
                if (::chdir(home.c_str()) == 0 && ::fork() == 0)
                    ::execv("/bin/sh", const_cast<char* const*>(argv));
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(program, &status, 0), program);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                break;
        }
        ASSERT_TRUE(
            runMainLoopUntil([&] { return fs::exists(started) || !fs::exists(folders.front()); }, waitLimit));

        startMachine();
        EXPECT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit))
            << processesWorkingIn(scratch()) << " programs of the left cage run on.";
        for (const fs::path& folder : folders)
            EXPECT_FALSE(fs::exists(folder)) << folder;
        EXPECT_EQ(failureOf(stop()), "");
        m_machine.reset();
        std::ofstream(stopFile()).close();
        ASSERT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit));
        fs::remove(stopFile());
        for (const fs::path& folder : folders)
            for (const fs::path& made : {folder / row.leaf, folder / "programs", folder / "guest",
                                         folder / "warden", folder})
                ::rmdir(made.c_str());
    }
}

// A loop that forks as fast as it can gets no further than the guest's bound, and what it started
// ends with the machine.
TEST_F(GuestCageTest, AForkLoopStopsAtTheGuestsBound) {
    startMachine();
    // Bounded itself a little past the guest's bound, so that a host without it is not flooded.
    const int attempts = GuestBounds::defaultTasks + 64;
    run("sh -c 'echo $$ > forker; i=0; while [ $i -lt " + std::to_string(attempts) +
        " ]; do sleep 600 & i=$((i+1)); done; touch forked' >/dev/null 2>&1 &");
    ASSERT_TRUE(runMainLoopUntil([&] { return fileContents(home() / "forker").ends_with("\n"); }, waitLimit));
    const UniqueFd forker(int(::syscall(SYS_pidfd_open, std::stoi(fileContents(home() / "forker")), 0)));
    ASSERT_TRUE(forker);
    // The loop ends at its first fork refused, or once it has made every attempt.
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return ProcessTree::hasEnded(forker) || fs::exists(home() / "forked"); }, waitLimit));
    EXPECT_FALSE(fs::exists(home() / "forked"));
    EXPECT_LE(processesWorkingIn(scratch()), GuestBounds::defaultTasks);

    EXPECT_EQ(failureOf(stop()), "");
    EXPECT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit));
}

// The cage holds the machine's CPUs and memory, and its programs live in a leaf of their own below
// the guest's bounds, where the out-of-memory killer may choose them and never the guest.
TEST_F(GuestCageTest, HoldsTheMachinesCPUsAndMemoryWithRoomForTheGuest) {
    constexpr std::uint64_t memory = 512ull << 20;
    m_configuration->setCpuCount(2);
    m_configuration->setMemorySize(memory);
    startMachine();
    const auto cage = GuestCage::ofProcess(guestProcess());
    ASSERT_TRUE(cage);
    const std::uint64_t programsMemory = memory - GuestCage::guestMemory(memory);
    struct Bound {
        const char* name;
        std::initializer_list<const char*> files;
        std::string expected;
    };
    const Bound bounds[] = {
        {"tasks", {"pids.max"}, std::to_string(GuestBounds::defaultTasks) + "\n"},
        {"the programs' tasks",
         {"programs/pids.max"},
         std::to_string(GuestBounds::defaultTasks - GuestCage::guestTasks) + "\n"},
        {"CPU quota", {"cpu.cfs_quota_us", "cpu.max"}, ""},
        {"CPU period", {"cpu.cfs_period_us"}, "10000\n"},
        {"memory", {"memory.limit_in_bytes", "memory.max"}, std::to_string(memory) + "\n"},
        {"memory and swap", {"memory.memsw.limit_in_bytes", "memory.swap.max"}, ""},
        {"the programs' memory",
         {"programs/memory.limit_in_bytes", "programs/memory.max"},
         std::to_string(programsMemory) + "\n"},
    };
    for (const Bound& each : bounds) {
        SCOPED_TRACE(each.name);
        const auto read = bound(*cage, each.files);
        if (!read && std::string_view(each.name).starts_with("memory and swap"))
            continue;  // A host that counts no swap apart.
        if (!read)
            GTEST_SKIP() << "The host gives no controller for " << each.name << ": the guest's " << each.name
                         << " are not bounded here.";
        if (std::string_view(each.name) == "CPU quota")
            EXPECT_TRUE(*read == "20000\n" || *read == "20000 10000\n") << *read;
        else if (std::string_view(each.name) == "memory and swap")
            EXPECT_TRUE(*read == std::to_string(memory) + "\n" || *read == "0\n") << *read;
        else
            EXPECT_EQ(*read, each.expected);
    }

    // The guest in its leaf, kept from the out-of-memory killer; a program in the programs', the
    // killer's to choose first.
    EXPECT_NE(fileContents("/proc/" + std::to_string(guestProcess()) + "/cgroup").find("/guest\n"),
              std::string::npos);
    EXPECT_LE(std::stoi(fileContents("/proc/" + std::to_string(guestProcess()) + "/oom_score_adj")), 0);
    const nlohmann::json program = runToEnd("cat /proc/self/cgroup /proc/self/oom_score_adj");
    ASSERT_TRUE(program.contains("stdout")) << program;
    const std::string seen = program["stdout"];
    EXPECT_EQ(seen.find("/guest\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("/programs\n"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with("\n1000\n")) << seen;
}

// A program that asks for more than the machine's memory is ended as the guest's own kernel would
// end it; the guest runs on and its log names the program and why.
TEST_F(GuestCageTest, AProgramTheMemoryCannotHoldIsEndedAndTheGuestRunsOn) {
    m_configuration->setMemorySize(256ull << 20);
    startMachine();
    const auto cage = GuestCage::ofProcess(guestProcess());
    ASSERT_TRUE(cage);
    if (!bound(*cage, {"memory.limit_in_bytes", "memory.max"}))
        GTEST_SKIP() << "The host gives no memory controller: the guest's memory is not bounded here.";
    // tail keeps all of a stream without a line's end; held to 1 GB by the test itself, so that a
    // guest without a bound does not flood the host.
    fs::copy_file("/usr/bin/tail", home() / "memory-hog");
    struct Hog {
        const char* name;
        const char* command;
        // What the guest's log says of it.
        const char* told;
    };
    const Hog hogs[] = {
        {"the guest's own child, named", "ulimit -v 1000000 && exec ./memory-hog /dev/zero",
         "The program \\\"memory-hog\\\" ("},
        {"a shell's child, which the shell reaps", "ulimit -v 1000000 && ./memory-hog /dev/zero; exit $?",
         "A program was ended: the VM's memory ran out."},
    };
    for (const Hog& each : hogs) {
        SCOPED_TRACE(each.name);
        const nlohmann::json hog = runToEnd(each.command);
        ASSERT_TRUE(hog.contains("exitCode")) << hog;
        EXPECT_EQ(hog["exitCode"], 128 + SIGKILL) << hog;

        EXPECT_EQ(stateOnItsQueue(), State::running);
        EXPECT_EQ(runToEnd("echo alive").value("stdout", ""), "alive\n");
        std::string log;
        EXPECT_TRUE(runMainLoopUntil([&] { return (log = guestLog()).find(each.told) != std::string::npos; },
                                     std::chrono::seconds(30)))
            << log;
        EXPECT_NE(log.find("memory ran out"), std::string::npos) << log;
    }
}

// A fork loop among the guest's programs takes every task their leaf has, and the guest still
// starts the threads its requests need and the processes its commands need.
TEST_F(GuestCageTest, AForkLoopLeavesTheGuestRoomToAnswer) {
    startMachine();
    // Loops that end at their first fork refused, their sleeps holding each task they took.
    run("for i in 1 2 3 4; do sh -c 'while :; do sleep 600 & done' & done >/dev/null 2>&1; touch looping");
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(home() / "looping"); }, waitLimit));
    const int held = GuestBounds::defaultTasks - GuestCage::guestTasks - 8;
    ASSERT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) >= held; }, waitLimit))
        << processesWorkingIn(scratch()) << " programs run.";

    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 48; ++i)
        answers.push_back(std::async(
            std::launch::async, [&] { return testing::agentRequest(*m_machine, "GET", "/api/v1/logs"); }));
    for (auto& answer : answers)
        EXPECT_TRUE(answer.get().starts_with("HTTP/1.1 200"));
    EXPECT_EQ(runToEnd("echo alive").value("stdout", ""), "alive\n");
    EXPECT_EQ(stateOnItsQueue(), State::running);
}

// Should the host refuse the guest a thread all the same, the guest refuses the request it was
// for, and runs on: held by its cage to no new task, then given room again. (Held to the count it
// had, a thread of its own that ended meanwhile would leave room for a request's.)
TEST_F(GuestCageTest, AThreadTheHostRefusesFailsOnlyItsRequest) {
    startMachine();
    const auto cage = GuestCage::ofProcess(guestProcess());
    ASSERT_TRUE(cage);
    const fs::path tasks = cage->folder() / "pids.max";
    ASSERT_TRUE(fs::exists(cage->folder() / "pids.current"));
    std::ofstream(tasks) << 1 << std::flush;

    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 16; ++i)
        answers.push_back(std::async(std::launch::async, [&]() -> std::string {
            try {
                return testing::agentRequest(*m_machine, "GET", "/api/v1/logs");
            } catch (const std::exception& error) {
                return error.what();
            }
        }));
    int refused = 0;
    for (auto& answer : answers)
        refused += !answer.get().starts_with("HTTP/1.1 200");
    EXPECT_GT(refused, 0) << "The cage refused no thread: the test held nothing.";

    std::ofstream(tasks) << GuestBounds::defaultTasks << std::flush;
    EXPECT_EQ(stateOnItsQueue(), State::running);
    EXPECT_NE(guestLog().find("A connection was refused"), std::string::npos);
    EXPECT_EQ(runToEnd("echo alive").value("stdout", ""), "alive\n");
}

// Where a program running as root in the guest freezes cgroups of its cage, and how the machine
// ends.
struct FrozenRow {
    const char* name;
    // The cgroup the program moves into and the one it freezes, below the cage's folder in the
    // freezer's hierarchy ("" for the cage's folder itself, above the guest's and the programs' leaves).
    const char* joins;
    const char* freezes;
    enum class End {
        askedToStop,
        stopped,
        wardenKilled,
        // The process that runs the machine (a helper, `quenby`) is killed outright.
        machinesProcessKilled,
        // Asked to stop while frozen, which it cannot answer, then stopped.
        askedToStopThenStopped,
    } end;
};

// A machine whose guest's program freezes cgroups of its cage.
class FrozenCage : public GuestCageTest {
protected:
    void TearDown() override {
        if (m_machinesProcess)
            m_machinesProcess->kill();
        GuestCageTest::TearDown();
    }

    // The cage's folder with a freezer (each cgroup's "freezer.state" on cgroup v1, "cgroup.freeze"
    // on v2), and how it is told to freeze.
    struct Freezer {
        fs::path folder;
        const char* file = nullptr;
        const char* frozen = nullptr;
    };
    static std::optional<Freezer> freezerOf(const GuestCage& cage) {
        for (const fs::path& folder : cage.folders()) {
            if (fs::exists(folder / "freezer.state"))
                return Freezer{folder, "freezer.state", "FROZEN"};
            if (fs::exists(folder / "programs" / "cgroup.freeze"))
                return Freezer{folder, "cgroup.freeze", "1"};
        }
        return std::nullopt;
    }
    static bool isFrozen(const Freezer& freezer, const fs::path& cgroup) {
        if (std::string(freezer.file) == "freezer.state")
            return fileContents(cgroup / "freezer.state") == "FROZEN\n";
        return fileContents(cgroup / "cgroup.events").find("frozen 1") != std::string::npos;
    }
    // What a failed end left: thawed, so that what was killed goes, and removed.
    static void clearLeft(const GuestCage& cage, const Freezer& freezer) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(freezer.folder, error), end; !error && it != end;
             it.increment(error))
            if (it->path().filename() == freezer.file)
                writeCgroupFile(it->path(), std::string(freezer.file) == "freezer.state" ? "THAWED" : "0");
        writeCgroupFile(freezer.folder / freezer.file,
                        std::string(freezer.file) == "freezer.state" ? "THAWED" : "0");
        if (fs::exists(cage.folder()) &&
            GuestCageLeftovers::judge(cage.folder()) != GuestCageLeftovers::Verdict::kept)
            GuestCageLeftovers::end(cage.folders(), ProcessTree::Clock::now() + waitLimit);
    }

    // The machine run by a process of its own (as a helper or `quenby` runs it), which the test
    // may kill outright; its guest's agent is reached through the guest's runtime folder.
    void startMachinesProcess() {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        UniqueFd reportReader(report[0]);
        UniqueFd reportWriter(report[1]);
        m_machinesProcess = ChildProcess::start(
            PELKO_MACHINE_PROCESS, {PELKO_MACHINE_PROCESS, (scratch() / "vm" / "disk.img").string(), "00ff00ff"},
            {}, {reportWriter.get()});
        reportWriter.reset();
        std::string runtime = testing::readToEnd(reportReader.get());
        ASSERT_TRUE(runtime.ends_with("\n")) << "The machine's process did not start its guest.";
        runtime.pop_back();
        m_agentSocket = fs::path(runtime) / "vsock-5000.sock";
    }

    // The running guest: the only living child of its warden, the child of the test or of the
    // machine's process.
    pid_t guestOfTheMachine() const {
        const auto onlyChild = [](pid_t parent) {
            for (const ProcessEntry& child : ProcessTree::childrenOf(parent))
                if (!child.ended())
                    return child.pid;
            return pid_t(0);
        };
        return m_machinesProcess ? onlyChild(onlyChild(m_machinesProcess->pid())) : guestProcess();
    }

    // An exec request under way: its reply, or why there was none.
    std::future<std::string> runUnderWay(const std::string& command) {
        return std::async(std::launch::async, [this, command]() -> std::string {
            const std::string body = nlohmann::json{{"command", command}}.dump();
            try {
                if (m_machinesProcess)
                    return testing::agentRequestAt(m_agentSocket, "POST", "/api/v1/exec", body);
                return testing::agentRequest(*m_machine, "POST", "/api/v1/exec", body);
            } catch (const std::exception& error) {
                return error.what();
            }
        });
    }

    // The program that moves into `joins` and freezes `freezes` (the cage's folder where empty),
    // under way, once that has frozen; the cgroup it froze.
    fs::path freezeUnderWay(const Freezer& freezer, std::string_view joins, std::string_view freezes) {
        const fs::path joined = freezer.folder / joins;
        const fs::path frozen = freezes.empty() ? freezer.folder : freezer.folder / freezes;
        m_underWay.push_back(runUnderWay("mkdir -p " + joined.string() + " && echo $$ > " +
                                         (joined / "cgroup.procs").string() + " && echo " + freezer.frozen +
                                         " > " + (frozen / freezer.file).string() + " && touch thawed"));
        EXPECT_TRUE(runMainLoopUntil([&] { return isFrozen(freezer, frozen); }, waitLimit));
        return frozen;
    }

    Result<void> pause() {
        return onQueue(*m_machine, [](VirtualMachine& m, Completion<void> done) { m.pause(std::move(done)); });
    }
    Result<void> resume() {
        return onQueue(*m_machine, [](VirtualMachine& m, Completion<void> done) { m.resume(std::move(done)); });
    }

    std::shared_ptr<ChildProcess> m_machinesProcess;
    fs::path m_agentSocket;
    std::vector<std::future<std::string>> m_underWay;
};

class FrozenCageTest : public FrozenCage, public ::testing::WithParamInterface<FrozenRow> {};

// The program freezes its cgroup, and with it itself: its request waits, and so does the start of
// the next program, whose child enters the frozen leaf before its exec (or the guest, frozen, does
// not start it). However the machine then ends, nothing of it runs on, no folder of its cage is
// left in any hierarchy, and the machine starts again on its disk; a guest asked to stop ends its
// programs itself, answering the requests they held.
TEST_P(FrozenCageTest, NothingFrozenOutlastsTheEnd) {
    const FrozenRow& row = GetParam();
    if (row.end == FrozenRow::End::machinesProcessKilled) {
        ASSERT_NO_FATAL_FAILURE(startMachinesProcess());
    } else {
        ASSERT_NO_FATAL_FAILURE(startMachine());
    }
    const auto cage = GuestCage::ofProcess(guestOfTheMachine());
    ASSERT_TRUE(cage);
    const auto freezer = freezerOf(*cage);
    if (!freezer)
        GTEST_SKIP() << "The host gives the cage no freezer.";
    // Whatever a failed end leaves goes before the next row.
    struct Cleared {
        const GuestCage& cage;
        const Freezer& freezer;
        ~Cleared() { clearLeft(cage, freezer); }
    } cleared{*cage, *freezer};
    const fs::path frozen = freezeUnderWay(*freezer, row.joins, row.freezes);
    ASSERT_FALSE(HasFailure());
    m_underWay.push_back(runUnderWay("touch started"));
    // Its child waits in the frozen leaf; below it, the leaf takes it, and it runs; with the guest
    // frozen, nothing starts it.
    const bool startHeld = frozen != freezer->folder / "programs/made";
    if (frozen == freezer->folder / "programs") {
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return std::ranges::count(fileContents(frozen / "cgroup.procs"), '\n') >= 2; }, waitLimit));
    } else if (!startHeld) {
        ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(home() / "started"); }, waitLimit));
    }

    switch (row.end) {
        case FrozenRow::End::askedToStop:
            onQueue(*m_machine, [](VirtualMachine& m) { m.requestStop(); });
            ASSERT_TRUE(runMainLoopUntil([&] { return stateOnItsQueue() == State::stopped; }, waitLimit));
            break;
        case FrozenRow::End::stopped:
            EXPECT_EQ(failureOf(stop()), "");
            break;
        case FrozenRow::End::wardenKilled:
            ASSERT_EQ(::kill(testing::childProcesses().at(0), SIGKILL), 0);
            ASSERT_TRUE(runMainLoopUntil([&] { return stateOnItsQueue() == State::error; }, waitLimit));
            break;
        case FrozenRow::End::machinesProcessKilled:
            EXPECT_EQ(m_machinesProcess->kill(), (ChildProcess::ExitStatus{true, SIGKILL}));
            break;
        case FrozenRow::End::askedToStopThenStopped: {
            // Said at once, rather than taken for a guest that ignores it: a graceful stop would
            // wait on it for good.
            std::string refusal;
            onQueue(*m_machine, [&](VirtualMachine& m) {
                try {
                    m.requestStop();
                } catch (const VirtError& error) {
                    refusal = error.what();
                }
            });
            EXPECT_EQ(refusal, "The stop request did not reach the guest: a program of the guest has frozen it.");
            EXPECT_EQ(failureOf(stop()), "");
            break;
        }
    }
    if (row.end == FrozenRow::End::stopped || row.end == FrozenRow::End::askedToStopThenStopped) {
        EXPECT_EQ(processesWorkingIn(scratch()), 0) << "Programs of the guest run on after its stop.";
        for (const fs::path& folder : cage->folders())
            EXPECT_FALSE(fs::exists(folder)) << folder << " is left after the stop.";
    }
    EXPECT_TRUE(runMainLoopUntil([&] { return processesWorkingIn(scratch()) == 0; }, waitLimit))
        << processesWorkingIn(scratch()) << " programs of the guest run on.";
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            return std::ranges::none_of(cage->folders(),
                                        [](const fs::path& folder) { return fs::exists(folder); });
        },
        waitLimit))
        << "Folders of the cage are left.";
    for (auto& reply : m_underWay) {
        const std::string answer = reply.get();
        if (row.end == FrozenRow::End::askedToStop) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << "A request under way got no answer: " << answer;
        }
    }
    // One that moved itself into the guest's own leaf is thawed with the guest, which has to go,
    // and may run on until the cage's end.
    if (std::string_view(row.joins) != "guest") {
        EXPECT_FALSE(fs::exists(home() / "thawed")) << "The frozen program ran on.";
    }
    EXPECT_EQ(fs::exists(home() / "started"), !startHeld) << "The held start ran on.";
    // Nothing of the machine holds its disk any more.
    ASSERT_NO_FATAL_FAILURE(startMachine());
    EXPECT_EQ(runToEnd("echo again").value("stdout", ""), "again\n");
}

// A program freezes the programs' leaf. A pause and a save take what the freezer holds as standing
// still, as it is: the guest saves with no program running, the machine resumes with the freeze as
// the guest left it, and the saved state restores.
TEST_F(FrozenCage, APauseAndASaveTakeWhatTheGuestFrozeAsStill) {
    ASSERT_NO_FATAL_FAILURE(startMachine());
    const auto cage = GuestCage::ofProcess(guestOfTheMachine());
    ASSERT_TRUE(cage);
    const auto freezer = freezerOf(*cage);
    if (!freezer)
        GTEST_SKIP() << "The host gives the cage no freezer.";
    struct Cleared {
        const GuestCage& cage;
        const Freezer& freezer;
        ~Cleared() { clearLeft(cage, freezer); }
    } cleared{*cage, *freezer};
    const fs::path frozen = freezeUnderWay(*freezer, "programs", "programs");
    ASSERT_FALSE(HasFailure());

    const fs::path saved = scratch() / "saved.vmstate";
    ASSERT_EQ(failureOf(pause()), "");
    ASSERT_EQ(failureOf(onQueue(*m_machine, [&](VirtualMachine& m, Completion<void> done) {
                  m.saveMachineState(saved, std::move(done));
              })),
              "");
    ASSERT_EQ(failureOf(resume()), "");
    EXPECT_EQ(guestLog().find("still running when its state was saved"), std::string::npos)
        << "The guest saved while it took a program it froze for a running one.";
    EXPECT_TRUE(isFrozen(*freezer, frozen)) << "The save thawed what the guest froze.";
    EXPECT_EQ(failureOf(stop()), "");
    EXPECT_FALSE(fs::exists(home() / "thawed")) << "The frozen program ran on.";

    m_machine = std::make_shared<VirtualMachine>(m_configuration, DispatchQueue::makeSerial("test.machine"));
    m_machine->setDelegate(&m_delegate);
    ASSERT_EQ(failureOf(onQueue(*m_machine, [&](VirtualMachine& m, Completion<void> done) {
                  m.restoreMachineState(saved, std::move(done));
              })),
              "");
    ASSERT_EQ(failureOf(resume()), "");
    EXPECT_EQ(runToEnd("echo restored").value("stdout", ""), "restored\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FrozenCageTest,
    ::testing::Values(
        FrozenRow{"LeafAskedToStop", "programs", "programs", FrozenRow::End::askedToStop},
        FrozenRow{"LeafStopped", "programs", "programs", FrozenRow::End::stopped},
        FrozenRow{"LeafWardenKilled", "programs", "programs", FrozenRow::End::wardenKilled},
        FrozenRow{"LeafMachinesProcessKilled", "programs", "programs", FrozenRow::End::machinesProcessKilled},
        FrozenRow{"BelowLeafAskedToStop", "programs/made", "programs/made", FrozenRow::End::askedToStop},
        FrozenRow{"BelowLeafStopped", "programs/made", "programs/made", FrozenRow::End::stopped},
        FrozenRow{"BelowLeafWardenKilled", "programs/made", "programs/made", FrozenRow::End::wardenKilled},
        FrozenRow{"GuestLeafAskedToStop", "guest", "guest", FrozenRow::End::askedToStopThenStopped},
        FrozenRow{"GuestLeafStopped", "guest", "guest", FrozenRow::End::stopped},
        FrozenRow{"GuestLeafWardenKilled", "guest", "guest", FrozenRow::End::wardenKilled},
        FrozenRow{"GuestLeafMachinesProcessKilled", "guest", "guest", FrozenRow::End::machinesProcessKilled},
        FrozenRow{"CageAskedToStop", "programs", "", FrozenRow::End::askedToStopThenStopped},
        FrozenRow{"CageStopped", "programs", "", FrozenRow::End::stopped},
        FrozenRow{"CageWardenKilled", "programs", "", FrozenRow::End::wardenKilled},
        FrozenRow{"CageMachinesProcessKilled", "programs", "", FrozenRow::End::machinesProcessKilled}),
    [](const ::testing::TestParamInfo<FrozenRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
