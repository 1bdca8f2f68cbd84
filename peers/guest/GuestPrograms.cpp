// The guest's programs are every process whose line of parents leads to the guest (ProcessTree
// finds, ends and freezes them); the guest's own signals tell of their ends and of its continues.
#include "peers/guest/GuestPrograms.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestKeeper.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/ProcessTree.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool adopted = false;
    bool ended = false;
    // From a freeze to its thaw nothing new starts, lest it write while the guest saves.
    bool standingStill = false;
    std::set<pid_t> spared;
    std::set<pid_t> awaited;
    FrozenProcesses frozen;
    bool thawOnContinue = false;
    // The guest was continued after the last freeze: a save the machine gave up on while it ran.
    bool continuedSinceFreeze = false;
    UniqueFd signals;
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

// Orphans come to the guest, and what ends of them is reaped here, lest they pile up; a child
// whose starter waits for it is left to that one.
void reapLocked(const State& shared) {
    const pid_t self = ::getpid();
    for (const platform::ProcessEntry& process : ProcessTree::childrenOf(self))
        if (process.ended() && !shared.awaited.contains(process.pid))
            ::waitpid(process.pid, nullptr, WNOHANG);
}

// Takes every signal pending for the guest: a SIGCONT thaws only when `continueCounts`.
void takeSignalsLocked(State& shared, bool continueCounts) {
    bool continued = false;
    bool children = false;
    signalfd_siginfo info{};
    while (::read(shared.signals.get(), &info, sizeof(info)) == ssize_t(sizeof(info))) {
        continued = continued || info.ssi_signo == SIGCONT;
        children = children || info.ssi_signo == SIGCHLD;
    }
    if (children)
        reapLocked(shared);
    if (!continued || !continueCounts)
        return;
    shared.continuedSinceFreeze = true;
    if (shared.thawOnContinue)
        thawLocked(shared);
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
    shared.adopted = true;
    std::thread([&shared] {
        for (;;) {
            pollfd pending{shared.signals.get(), POLLIN, 0};
            if (::poll(&pending, 1, -1) <= 0)
                continue;
            // Taken under the lock that a freeze holds, so that a continue sent before the freeze
            // is either taken before it or dropped by it, never taken as one sent after it.
            std::lock_guard lock(shared.mutex);
            takeSignalsLocked(shared, true);
        }
    }).detach();
}

void GuestPrograms::spare(pid_t pid) {
    std::lock_guard lock(state().mutex);
    state().spared.insert(pid);
}

pid_t GuestPrograms::startWaitedFor(const std::function<pid_t()>& spawn) {
    State& shared = state();
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&] { return !shared.standingStill || shared.ended; });
    if (shared.ended)
        throw GuestError("The guest is stopping and starts no more programs.");
    const pid_t pid = spawn();
    if (pid > 0)
        shared.awaited.insert(pid);
    return pid;
}

int GuestPrograms::waitFor(pid_t pid) {
    // Its end is awaited without reaping it, and reaped under the lock that starts hold: a child
    // started meanwhile under the same number is never taken for it.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    shared.awaited.erase(pid);
    return status;
}

void GuestPrograms::endAll() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.ended = true;
    shared.changed.notify_all();
    if (!shared.adopted)
        return;
    ProcessTree::endBelow(::getpid(), shared.spared, Clock::now() + std::chrono::seconds(waitSeconds));
    shared.frozen.clear();
    shared.thawOnContinue = false;
}

bool GuestPrograms::freeze() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.standingStill = true;
    if (!shared.adopted)
        return true;
    takeSignalsLocked(shared, false);
    shared.thawOnContinue = false;
    shared.continuedSinceFreeze = false;
    const bool still = ProcessTree::freezeBelow(::getpid(), shared.spared, shared.frozen,
                                                Clock::now() + std::chrono::seconds(waitSeconds));
    std::vector<int> newlyFrozen;
    for (auto& [pid, frozen] : shared.frozen)
        if (!std::exchange(frozen.handedOn, true))
            newlyFrozen.push_back(frozen.pidfd.get());
    GuestKeeper::entrust(newlyFrozen);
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
