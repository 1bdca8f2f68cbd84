// Stopping the process a lock names: real child processes that end on SIGTERM or ignore it, one
// that does not run the VM (a refusal), and locks that name nobody or a process that is gone.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// A child that waits to be signalled, reaped by a thread of its own as soon as it ends, so that
// it does not linger as a zombie that a liveness probe still finds. It holds `held` open, when
// given, as the process that runs a VM holds its disk.
class WaitingChild {
public:
    explicit WaitingChild(bool ignoresTerm, const fs::path& held = {}) {
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            // Async-signal-safe calls only; the test process may have its own SIGTERM handler.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGTERM, ignoresTerm ? SIG_IGN : SIG_DFL);
            if (!held.empty() && ::open(held.c_str(), O_RDONLY) < 0)
                ::_exit(1);
            const char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        m_reaper = std::thread([this] {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_status = status;
            m_ended = true;
        });
    }
    ~WaitingChild() {
        // Not reaped yet, so the pid is still this child's.
        if (!m_ended)
            ::kill(m_pid, SIGKILL);
        if (m_reaper.joinable())
            m_reaper.join();
    }

    pid_t pid() const { return m_pid; }
    bool hasEnded() const { return m_ended; }
    // Waits for the child's end: the signal that ended it, or 0.
    int endingSignal() {
        if (m_reaper.joinable())
            m_reaper.join();
        return WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0;
    }

private:
    pid_t m_pid = -1;
    std::thread m_reaper;
    std::atomic<int> m_status{0};
    std::atomic<bool> m_ended{false};
};

// `unrelated` is alive and takes SIGTERM, but does not hold the VM's disk: it runs no VM.
// `holdsTheDisksOtherName` holds a file outside the bundle of which the VM's disk is a second name
// (a hard link), as a "tail -f" of someone's file would: no VM runs on a disk with two names.
enum class Owner { none, dead, endsOnTerm, ignoresTerm, unrelated, holdsTheDisksOtherName };

struct StopRow {
    const char* name;
    Owner owner;
    bool embedded;
    double timeout;
    // With <pid> for the owner's process identifier.
    std::vector<std::string> lines;
    // The signal that ended the owner, or 0 to leave it unchecked.
    int endingSignal;
    // The owner is left running and the lock stays.
    bool untouched = false;
    // The stop's failure, after the lines, "<pid>" for the owner's identifier: an owner that had to
    // be killed did not stop as asked, and a process that does not run the VM was not signalled.
    const char* failure = nullptr;
};

void PrintTo(const StopRow& row, std::ostream* out) {
    *out << row.name;
}

const std::string sending = "Sending SIGTERM to VM 'Gamma' (PID <pid>) for graceful shutdown.";
const std::string timedOut = "Graceful shutdown timed out for 'Gamma'. Sending SIGKILL.";
const char* const killed = "VM 'Gamma' did not shut down gracefully and was killed.";
const char* const notRunning = "Process <pid> named by the lock of VM 'Gamma' does not run it; nothing was signalled.";

const StopRow stopRows[] = {
    {"NoLock", Owner::none, false, 5, {"VM 'Gamma' does not appear to be running."}, 0},
    {"StaleLock", Owner::dead, false, 5, {"Stale PID file detected. Cleaning up."}, 0},
    {"EndsOnSIGTERM", Owner::endsOnTerm, false, 30, {sending, "VM process exited."}, SIGTERM},
    {"AppManagedOwner", Owner::endsOnTerm, true, 30, {sending, "VM process exited."}, SIGTERM},
    {"IgnoresSIGTERM", Owner::ignoresTerm, false, 1, {sending, timedOut}, SIGKILL, false, killed},
    {"ZeroTimeout", Owner::ignoresTerm, false, 0, {sending, timedOut}, SIGKILL, false, killed},
    {"NegativeTimeout", Owner::ignoresTerm, true, -3, {sending, timedOut}, SIGKILL, false, killed},
    {"UnrelatedProcess", Owner::unrelated, false, 0, {}, 0, true, notRunning},
    {"UnrelatedProcessAppManaged", Owner::unrelated, true, 30, {}, 0, true, notRunning},
    {"HolderOfTheDisksOtherName", Owner::holdsTheDisksOtherName, false, 0, {}, 0, true, notRunning},
    {"HolderOfTheDisksOtherNameAppManaged", Owner::holdsTheDisksOtherName, true, 30, {}, 0, true, notRunning},
};

class VMControllerStop : public ::testing::TestWithParam<StopRow> {};

TEST_P(VMControllerStop, SignalsTheOwnerRunningTheVMAndThenAlwaysDeletesTheLock) {
    const StopRow& row = GetParam();
    BundleFolder folder;
    const fs::path bundle = folder.path() / "Gamma.PelkoVM";
    fs::create_directories(bundle);
    const fs::path lock = bundle / "quenby.pid";
    writeText(bundle / "disk.img", "disk");

    std::unique_ptr<WaitingChild> child;
    std::int32_t pid = 0;
    if (row.owner == Owner::dead)
        pid = deadProcessID();
    if (row.owner == Owner::endsOnTerm || row.owner == Owner::ignoresTerm) {
        child = std::make_unique<WaitingChild>(row.owner == Owner::ignoresTerm, bundle / "disk.img");
        pid = child->pid();
    }
    if (row.owner == Owner::unrelated) {
        child = std::make_unique<WaitingChild>(false);
        pid = child->pid();
    }
    if (row.owner == Owner::holdsTheDisksOtherName) {
        const fs::path someonesFile = folder.path() / "someones.log";
        writeText(someonesFile, "someone's file");
        fs::remove(bundle / "disk.img");
        fs::create_hard_link(someonesFile, bundle / "disk.img");
        child = std::make_unique<WaitingChild>(false, someonesFile);
        pid = child->pid();
    }
    if (row.owner != Owner::none)
        writeVMLockOwner(row.embedded ? VMLockOwner::embedded(pid) : VMLockOwner::cli(pid), lock);

    std::ostringstream out;
    std::string failure;
    try {
        VMController(folder.path()).stopVM(bundle, row.timeout, out);
    } catch (const VMError& error) {
        failure = error.message();
    }

    const auto withPID = [pid](std::string line) {
        if (const auto at = line.find("<pid>"); at != std::string::npos)
            line.replace(at, 5, std::to_string(pid));
        return line;
    };
    std::string expected;
    for (const std::string& line : row.lines)
        expected += withPID(line) + "\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(failure, withPID(row.failure ? row.failure : ""));
    if (row.untouched) {
        EXPECT_EQ(readVMLockOwner(lock), row.embedded ? VMLockOwner::embedded(pid) : VMLockOwner::cli(pid));
        EXPECT_FALSE(child->hasEnded());
        EXPECT_TRUE(VMLockOwner::cli(pid).isAlive()) << "the process was signalled";
        return;
    }
    EXPECT_FALSE(fs::exists(lock));
    if (child && row.endingSignal) {
        EXPECT_EQ(child->endingSignal(), row.endingSignal);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, VMControllerStop, ::testing::ValuesIn(stopRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VMControllerStopBundle, AMissingBundleIsTheOnlyFailure) {
    BundleFolder folder;
    std::ostringstream out;
    const fs::path missing = folder.path() / "Nowhere.PelkoVM";
    try {
        VMController(folder.path()).stopVM(missing, 1, out);
        FAIL() << "no error";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "VM bundle '" + missing.string() + "' does not exist.");
    }
    EXPECT_EQ(out.str(), "");
}

TEST(VMControllerStopBundle, TheNameFormLooksInTheLibraryFolder) {
    BundleFolder folder;
    fs::create_directories(folder.path() / "Gamma.PelkoVM");
    std::ostringstream out;
    VMController(folder.path()).stopVMForName("Gamma", 1, out);
    EXPECT_EQ(out.str(), "VM 'Gamma' does not appear to be running.\n");
}

}  // namespace
