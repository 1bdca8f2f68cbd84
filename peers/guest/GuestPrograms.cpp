// The guest's programs are found by their parents: every process whose line of parents leads to
// the guest. Each is held by a pidfd before it is signalled, and checked again to be below the
// guest once held, so that a number the kernel hands out again is never hit.
#include "peers/guest/GuestPrograms.h"

#include "peers/guest/GuestError.h"
#include "peers/guest/GuestKeeper.h"
#include "platform/files/UniqueFd.h"
#include "platform/virt/ProcessStat.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::guest {

using platform::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';

    bool ended() const { return state == 'Z' || state == 'X'; }
};

struct Frozen {
    UniqueFd pidfd;
    // A program that had stopped itself before the freeze is left stopped by the thaw.
    bool stoppedHere = false;
    bool entrusted = false;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool adopted = false;
    bool ended = false;
    // From a freeze to its thaw nothing new starts, lest it write while the guest saves.
    bool standingStill = false;
    std::set<pid_t> spared;
    std::set<pid_t> awaited;
    std::map<pid_t, Frozen> frozen;
    bool thawOnContinue = false;
    // The guest was continued after the last freeze: a save the machine gave up on while it ran.
    bool continuedSinceFreeze = false;
    UniqueFd signals;
};

State& state() {
    static State* shared = new State;
    return *shared;
}

std::vector<Process> allProcesses() {
    std::vector<Process> processes;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size())
            continue;
        if (const auto stat = platform::readProcessStat(it->path() / "stat"))
            processes.push_back({pid, stat->parent, stat->state});
    }
    return processes;
}

// Every process below the guest but what is spared and below it, parents before their children.
std::vector<Process> descendants(const State& shared) {
    std::multimap<pid_t, Process> children;
    for (const Process& process : allProcesses())
        children.emplace(process.parent, process);
    std::vector<Process> found;
    std::vector<pid_t> parents = {::getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (shared.spared.contains(it->second.pid))
                continue;
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

// The process held, once it is known to be the one that was listed (the same parent, still below
// the guest); nothing when it is gone.
UniqueFd hold(const Process& process) {
    UniqueFd pidfd(int(::syscall(SYS_pidfd_open, process.pid, 0)));
    if (!pidfd)
        return {};
    const auto now = platform::readProcessStat("/proc/" + std::to_string(process.pid) + "/stat");
    if (!now || now->parent != process.parent)
        return {};
    return pidfd;
}

bool hasEnded(const UniqueFd& pidfd) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1;
}

int signalHeld(const UniqueFd& pidfd, int signal) {
    return int(::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0));
}

// A signal stops a thread only once it leaves the kernel (a write it is in finishes first).
bool standsStill(pid_t pid) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        const auto stat = platform::readProcessStat(it->path() / "stat");
        if (stat && stat->state != 'T' && stat->state != 't' && stat->state != 'Z' && stat->state != 'X')
            return false;
    }
    return true;
}

void thawLocked(State& shared) {
    for (const auto& [pid, frozen] : shared.frozen)
        if (frozen.stoppedHere)
            signalHeld(frozen.pidfd, SIGCONT);
    shared.frozen.clear();
    shared.thawOnContinue = false;
    shared.standingStill = false;
    shared.changed.notify_all();
}

// Orphans come to the guest, and what ends of them is reaped here, lest they pile up; a child
// whose starter waits for it is left to that one.
void reapLocked(const State& shared) {
    const pid_t self = ::getpid();
    for (const Process& process : allProcesses())
        if (process.parent == self && process.ended() && !shared.awaited.contains(process.pid))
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
    // One forked meanwhile is met by the next round.
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        std::vector<UniqueFd> ending;
        bool unheld = false;
        for (const Process& process : descendants(shared)) {
            if (process.ended())
                continue;
            UniqueFd pidfd = hold(process);
            if (!pidfd) {
                unheld = unheld || ::kill(process.pid, 0) == 0;
                continue;
            }
            if (hasEnded(pidfd))
                continue;
            signalHeld(pidfd, SIGKILL);
            ending.push_back(std::move(pidfd));
        }
        if (ending.empty() && !unheld)
            break;
        // Without a pidfd (no descriptor left) a process is looked at again a moment later.
        if (ending.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const UniqueFd& pidfd : ending) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ended{pidfd.get(), POLLIN, 0};
            if (left > 0)
                ::poll(&ended, 1, int(left));
        }
        if (Clock::now() >= deadline)
            break;
    }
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
    // A stopped program forks no more, so the rounds come to an end: the last finds nothing new
    // and everything standing still.
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    bool still = false;
    for (;;) {
        still = true;
        for (const Process& process : descendants(shared)) {
            if (process.ended())
                continue;
            if (const auto known = shared.frozen.find(process.pid); known != shared.frozen.end()) {
                if (hasEnded(known->second.pidfd))
                    shared.frozen.erase(known);
                else if (!standsStill(process.pid))
                    still = false;
                continue;
            }
            UniqueFd pidfd = hold(process);
            if (!pidfd) {
                still = still && ::kill(process.pid, 0) != 0;
                continue;
            }
            if (hasEnded(pidfd))
                continue;
            const bool stoppedItself =
                (process.state == 'T' || process.state == 't') && standsStill(process.pid);
            if (!stoppedItself)
                signalHeld(pidfd, SIGSTOP);
            shared.frozen[process.pid] = {std::move(pidfd), !stoppedItself, false};
            still = still && stoppedItself;
        }
        if (still || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int> newlyFrozen;
    for (auto& [pid, frozen] : shared.frozen)
        if (!std::exchange(frozen.entrusted, true))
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
