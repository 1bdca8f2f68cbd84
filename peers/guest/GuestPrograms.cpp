// The guest's programs are every process whose line of parents leads to the guest (ProcessTree
// finds, ends and freezes them); the guest's own signals tell of their ends and of its continues.
// A program ended by SIGKILL while the cage's count of programs ended for memory rose was ended
// for memory: it is named from /proc before it is reaped. One the guest does not reap (the child
// of a shell that runs on) is told of without a name, a moment after the cage said its memory ran
// out.
#include "peers/guest/GuestPrograms.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestKeeper.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/GuestCage.h"
#include "platform/virt/ProcessTree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace pelko::guest {

using platform::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;
using platform::FrozenProcesses;
using platform::ProcessTree;

// How long the end waits for the starts under way between its rounds of kills.
constexpr std::chrono::milliseconds startRoundTime{20};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool adopted = false;
    bool ended = false;
    // From a freeze to its thaw nothing new starts, lest it write while the guest saves.
    bool standingStill = false;
    std::set<pid_t> spared;
    std::set<pid_t> awaited;
    // The slots of the starts under way outside the lock, where the kernel writes the child's pid
    // at its clone (0 until then): their children are not awaited yet, and are never reaped.
    std::set<pid_t*> startsUnderWay;
    FrozenProcesses frozen;
    bool thawOnContinue = false;
    // The guest was continued after the last freeze: a save the machine gave up on while it ran.
    bool continuedSinceFreeze = false;
    UniqueFd signals;
    std::optional<platform::GuestCage> cage;
    // Opened once, before any thread, for the children to enter between their fork and exec.
    std::vector<UniqueFd> programsLeaf;
    UniqueFd outOfMemory;
    std::uint64_t memoryEndsTold = 0;
    std::function<void(const std::string&)> tell;
    std::vector<std::string> toTell;
};

State& state() {
    static State* shared = new State;
    return *shared;
}

void thawLocked(State& shared) {
    ProcessTree::thaw(shared.frozen);
    shared.thawOnContinue = false;
    shared.standingStill = false;
    shared.changed.notify_all();
}

// How many programs the cage's memory bound has ended that were not told of yet.
std::uint64_t memoryEndsUntoldLocked(const State& shared) {
    const auto ended = shared.cage ? shared.cage->programsEndedForMemory() : std::nullopt;
    return ended && *ended > shared.memoryEndsTold ? *ended - shared.memoryEndsTold : 0;
}

std::string nameOf(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// Reaps the ended child, telling of it should the memory's bound have ended it; `name` is read
// before, while the kernel still has it.
void reapLocked(State& shared, pid_t pid, int* status = nullptr) {
    const std::string name = memoryEndsUntoldLocked(shared) > 0 ? nameOf(pid) : std::string();
    int ended = 0;
    if (::waitpid(pid, &ended, WNOHANG | __WALL) != pid)
        return;
    if (status)
        *status = ended;
    if (name.empty() || !WIFSIGNALED(ended) || WTERMSIG(ended) != SIGKILL)
        return;
    ++shared.memoryEndsTold;
    shared.toTell.push_back("The program \"" + name + "\" (" + std::to_string(pid) +
                            ") was ended: the VM's memory ran out.");
}

// A child whose starter waits for it, or the child of a start under way: its pid is in the start's
// slot before the child can run, let alone end, so one that ended is always known here.
bool leftToItsStarterLocked(const State& shared, pid_t pid) {
    return shared.awaited.contains(pid) || std::ranges::any_of(shared.startsUnderWay, [pid](pid_t* child) {
               return std::atomic_ref(*child).load() == pid;
           });
}

// Orphans come to the guest, and what ends of them is reaped here under the lock, lest they pile
// up, however long a start stays under way (its child held before its exec in a frozen cgroup); a
// child left to its starter is never taken. The kernel names the ended children one at a time,
// which costs nothing however many a fork loop leaves, and names only those that end with SIGCHLD:
// orphans (the kernel gives SIGCHLD to each it hands on) and the guest's own, not the starters'
// children, cloned with no exit signal. Whether one left to its starter stood before the others:
// a program that exec'd from a thread other than its first, which the kernel has end with SIGCHLD.
bool reapNamedLocked(State& shared) {
    for (;;) {
        siginfo_t ended{};
        if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid <= 0)
            return false;
        if (leftToItsStarterLocked(shared, ended.si_pid))
            return true;
        reapLocked(shared, ended.si_pid);
    }
}

// What a child left to its starter hides from the kernel's naming, found in the host's process list,
// which is read outside the lock that every start, wait, freeze and end takes. A child listed as
// ended stays so until reaped, and only the guest reaps, under the lock: a number given out again
// meanwhile is met there as running, or as a starter's.
void reapHidden(State& shared) {
    const std::vector<platform::ProcessEntry> children = ProcessTree::childrenOf(::getpid());
    std::lock_guard lock(shared.mutex);
    for (const platform::ProcessEntry& process : children)
        if (process.ended() && !leftToItsStarterLocked(shared, process.pid))
            reapLocked(shared, process.pid);
}

// Tells of the programs ended for memory that no reap named.
void tellUnnamedLocked(State& shared) {
    if (const std::uint64_t untold = memoryEndsUntoldLocked(shared); untold > 0) {
        shared.memoryEndsTold += untold;
        shared.toTell.push_back(untold == 1 ? "A program was ended: the VM's memory ran out."
                                            : std::to_string(untold) +
                                                  " programs were ended: the VM's memory ran out.");
    }
}

// Tells what was gathered, outside the lock: the log has locks of its own.
void tellGathered(State& shared) {
    std::vector<std::string> told;
    std::function<void(const std::string&)> tell;
    {
        std::lock_guard lock(shared.mutex);
        told = std::exchange(shared.toTell, {});
        tell = shared.tell;
    }
    for (const std::string& message : told)
        if (tell)
            tell(message);
}

// Takes every signal pending for the guest: a SIGCONT thaws only when `continueCounts`. Whether a
// child left to its starter hid others' ends: reapHidden() then, once the lock is let go.
bool takeSignalsLocked(State& shared, bool continueCounts) {
    bool continued = false;
    bool children = false;
    signalfd_siginfo info{};
    while (::read(shared.signals.get(), &info, sizeof(info)) == ssize_t(sizeof(info))) {
        continued = continued || info.ssi_signo == SIGCONT;
        children = children || info.ssi_signo == SIGCHLD;
    }
    const bool hidden = children && reapNamedLocked(shared);
    if (continued && continueCounts) {
        shared.continuedSinceFreeze = true;
        if (shared.thawOnContinue)
            thawLocked(shared);
    }
    return hidden;
}

}  // namespace

void GuestPrograms::adopt() {
    State& shared = state();
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGCONT);
    ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw GuestError::internal("The guest cannot keep the programs it starts below it.");
    shared.signals.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!shared.signals)
        throw GuestError::internal("The guest cannot learn of its programs' ends.");
    shared.cage = platform::GuestCage::ofThisProcess();
    if (shared.cage) {
        shared.programsLeaf = shared.cage->openProgramsLeaf();
        shared.outOfMemory = shared.cage->outOfMemoryNotice();
        shared.memoryEndsTold = shared.cage->programsEndedForMemory().value_or(0);
    }
    shared.adopted = true;
    std::thread([&shared] {
        // Since the cage said the programs' memory ran out, while a reap may still name the one
        // ended.
        std::optional<Clock::time_point> ranOut;
        for (;;) {
            bool hidden = false;
            pollfd pending[2] = {{shared.signals.get(), POLLIN, 0}, {shared.outOfMemory.get(), POLLIN, 0}};
            if (::poll(pending, 2, ranOut ? 100 : -1) < 0)
                continue;
            {
                // Taken under the lock that a freeze holds, so that a continue sent before the
                // freeze is either taken before it or dropped by it, never taken as one sent after.
                std::lock_guard lock(shared.mutex);
                if (pending[1].revents & POLLIN) {
                    platform::GuestCage::drainOutOfMemoryNotice(shared.outOfMemory.get());
                    ranOut = ranOut.value_or(Clock::now());
                }
                hidden = takeSignalsLocked(shared, true);
                if (ranOut && Clock::now() - *ranOut >= std::chrono::seconds(1)) {
                    tellUnnamedLocked(shared);
                    ranOut.reset();
                }
            }
            if (hidden)
                reapHidden(shared);
            tellGathered(shared);
        }
    }).detach();
}

void GuestPrograms::spare(pid_t pid) {
    std::lock_guard lock(state().mutex);
    state().spared.insert(pid);
}

void GuestPrograms::tellEndsForMemory(std::function<void(const std::string&)> tell) {
    std::lock_guard lock(state().mutex);
    state().tell = std::move(tell);
}

bool GuestPrograms::enterAsProgram() noexcept {
    const bool entered = platform::GuestCage::enterProgramsLeaf(state().programsLeaf);
    const int leafError = errno;
    // The out-of-memory killer chooses among the programs before the guest, the largest first:
    // raising its own needs no privilege, unlike lowering the guest's.
    const int adjustment = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adjustment >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(adjustment, "1000", 4);
        ::close(adjustment);
    }
    errno = leafError;
    return entered;
}

pid_t GuestPrograms::startWaitedFor(const std::function<pid_t(pid_t& child)>& spawn) {
    State& shared = state();
    alignas(std::atomic_ref<pid_t>::required_alignment) pid_t child = 0;
    {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return !shared.standingStill || shared.ended; });
        if (shared.ended)
            throw GuestError("The guest is stopping and starts no more programs.");
        shared.startsUnderWay.insert(&child);
    }
    pid_t pid = -1;
    // However the spawn ends, its child is awaited before the start counts as over.
    struct StartOver {
        State& shared;
        pid_t* child;
        const pid_t& pid;
        ~StartOver() {
            std::lock_guard lock(shared.mutex);
            if (pid > 0)
                shared.awaited.insert(pid);
            shared.startsUnderWay.erase(child);
            if (shared.startsUnderWay.empty())
                shared.changed.notify_all();
        }
    } over{shared, &child, pid};
    pid = spawn(child);
    return pid;
}

int GuestPrograms::waitFor(pid_t pid) {
    // Its end is awaited without reaping it, and reaped under the lock that starts hold: a child
    // started meanwhile under the same number is never taken for it.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | __WALL) < 0 && errno == EINTR) {
    }
    State& shared = state();
    int status = 0;
    bool hidden = false;
    {
        std::lock_guard lock(shared.mutex);
        reapLocked(shared, pid, &status);
        shared.awaited.erase(pid);
        // Ended orphans that stood behind it (only the guest's: a test's process has its own).
        hidden = shared.adopted && reapNamedLocked(shared);
    }
    if (hidden)
        reapHidden(shared);
    tellGathered(shared);
    return status;
}

void GuestPrograms::endAll() {
    State& shared = state();
    std::unique_lock lock(shared.mutex);
    shared.ended = true;
    shared.changed.notify_all();
    if (!shared.adopted)
        return;
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    // A program frozen in a cgroup (by a program of the guest's with the right to) ends only once
    // thawed, and a start under way returns only once its child has exec'd or ended: each round
    // kills what is below the guest, the child of a start included, and thaws the programs'
    // cgroups, until no start is under way; the child of one that started meanwhile is met by the
    // rounds after it.
    const auto killAndThaw = [&] {
        ProcessTree::endBelow(::getpid(), shared.spared, Clock::now());
        if (shared.cage)
            shared.cage->thawPrograms();
    };
    for (bool startsOver = false; !startsOver && Clock::now() < deadline;) {
        killAndThaw();
        startsOver = shared.changed.wait_until(lock, std::min(deadline, Clock::now() + startRoundTime),
                                               [&] { return shared.startsUnderWay.empty(); });
    }
    killAndThaw();
    ProcessTree::endBelow(::getpid(), shared.spared, deadline);
    shared.frozen.clear();
    shared.thawOnContinue = false;
}

bool GuestPrograms::freeze() {
    State& shared = state();
    bool still = true;
    bool hidden = false;
    {
        std::unique_lock lock(shared.mutex);
        shared.standingStill = true;
        if (!shared.adopted)
            return true;
        const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
        const bool noStartUnderWay =
            shared.changed.wait_until(lock, deadline, [&] { return shared.startsUnderWay.empty(); });
        hidden = takeSignalsLocked(shared, false);
        shared.thawOnContinue = false;
        shared.continuedSinceFreeze = false;
        still =
            ProcessTree::freezeBelow(::getpid(), shared.spared, shared.frozen, deadline) && noStartUnderWay;
        std::vector<int> newlyFrozen;
        for (auto& [pid, frozen] : shared.frozen)
            if (!std::exchange(frozen.handedOn, true))
                newlyFrozen.push_back(frozen.pidfd.get());
        GuestKeeper::entrust(newlyFrozen);
    }
    if (hidden)
        reapHidden(shared);
    tellGathered(shared);
    return still;
}

void GuestPrograms::thaw() {
    std::lock_guard lock(state().mutex);
    thawLocked(state());
}

void GuestPrograms::thawWhenContinued() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    if (shared.continuedSinceFreeze)
        thawLocked(shared);
    else
        shared.thawOnContinue = true;
}

}  // namespace pelko::guest
