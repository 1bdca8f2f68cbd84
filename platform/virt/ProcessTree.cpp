// Processes are found by their parents, from one listing of /proc per round: a process may fork
// or end while it is listed, so the callers go round until a round finds nothing new.
#include "platform/virt/ProcessTree.h"

#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/ProcessStat.h"

#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

std::vector<ProcessEntry> allProcesses() {
    std::vector<ProcessEntry> processes;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size())
            continue;
        if (const auto stat = readProcessStat(it->path() / "stat"))
            processes.push_back({pid, stat->parent, stat->state});
    }
    return processes;
}

// Waits for each to end, at most until the deadline.
void awaitEnds(const std::vector<UniqueFd>& ending, ProcessTree::Clock::time_point deadline) {
    for (const UniqueFd& pidfd : ending) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProcessTree::Clock::now())
                .count();
        pollfd ended{pidfd.get(), POLLIN, 0};
        if (left > 0)
            ::poll(&ended, 1, int(left));
    }
}

// Whether the process still runs on the memory of a parent that does not stand still: a child of
// vfork (a shell's, posix_spawn's) before its exec. Its parent cannot stop until that exec comes,
// so a child stopped first would hold its parent, and the freeze, for good; left to run, it
// reaches its exec in a moment and is stopped in a later round. Where the two cannot be compared
// (kcmp refused), each process is stopped as it is found.
bool onTheMemoryOfItsRunningParent(const ProcessEntry& process) {
    return ::syscall(SYS_kcmp, process.pid, process.parent, KCMP_VM, 0, 0) == 0 &&
           !ProcessTree::standsStill(process.parent);
}

}  // namespace

std::vector<ProcessEntry> ProcessTree::childrenOf(pid_t parent) {
    std::vector<ProcessEntry> children;
    for (const ProcessEntry& process : allProcesses())
        if (process.parent == parent)
            children.push_back(process);
    return children;
}

std::vector<ProcessEntry> ProcessTree::below(pid_t root, const std::set<pid_t>& spared) {
    std::multimap<pid_t, ProcessEntry> children;
    for (const ProcessEntry& process : allProcesses())
        children.emplace(process.parent, process);
    std::vector<ProcessEntry> found;
    std::vector<pid_t> parents = {root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (spared.contains(it->second.pid))
                continue;
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

UniqueFd ProcessTree::hold(const ProcessEntry& process) {
    UniqueFd pidfd(int(::syscall(SYS_pidfd_open, process.pid, 0)));
    if (!pidfd)
        return {};
    const auto now = readProcessStat("/proc/" + std::to_string(process.pid) + "/stat");
    if (!now || now->parent != process.parent)
        return {};
    return pidfd;
}

bool ProcessTree::hasEnded(const UniqueFd& pidfd) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1;
}

bool ProcessTree::signal(const UniqueFd& pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

bool ProcessTree::standsStill(pid_t pid) {
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        const auto stat = readProcessStat(it->path() / "stat");
        if (stat && stat->state != 'T' && stat->state != 't' && stat->state != 'Z' && stat->state != 'X')
            return false;
    }
    return true;
}

bool ProcessTree::heldByFreezer(pid_t pid) {
    const auto cgroup = cgroupOf(pid, "freezer");
    if (!cgroup)
        return false;
    // A v1 cgroup reads FROZEN once every task in it and below it is frozen, its own freeze or one
    // of a cgroup it is in alike.
    if (std::string state; std::ifstream(*cgroup / "freezer.state") >> state)
        return state == "FROZEN";
    std::ifstream events(*cgroup / "cgroup.events");
    for (std::string key, value; events >> key >> value;)
        if (key == "frozen")
            return value == "1";
    return false;
}

void ProcessTree::endBelow(pid_t root, const std::set<pid_t>& spared, Clock::time_point deadline) {
    for (;;) {
        std::vector<UniqueFd> ending;
        bool unheld = false;
        for (const ProcessEntry& process : below(root, spared)) {
            if (process.ended())
                continue;
            UniqueFd pidfd = hold(process);
            if (!pidfd) {
                unheld = unheld || ::kill(process.pid, 0) == 0;
                continue;
            }
            if (hasEnded(pidfd))
                continue;
            signal(pidfd, SIGKILL);
            ending.push_back(std::move(pidfd));
        }
        if (ending.empty() && !unheld)
            return;
        // Without a pidfd (no descriptor left) a process is looked at again a moment later.
        if (ending.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        awaitEnds(ending, deadline);
        if (Clock::now() >= deadline)
            return;
    }
}

bool ProcessTree::freezeBelow(pid_t root, const std::set<pid_t>& spared, FrozenProcesses& frozen,
                              Clock::time_point deadline) {
    for (;;) {
        bool still = true;
        for (const ProcessEntry& process : below(root, spared)) {
            if (process.ended())
                continue;
            if (const auto known = frozen.find(process.pid); known != frozen.end()) {
                if (hasEnded(known->second.pidfd))
                    frozen.erase(known);
                else if (!standsStill(process.pid) && !heldByFreezer(process.pid))
                    still = false;
                continue;
            }
            if (onTheMemoryOfItsRunningParent(process)) {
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
                signal(pidfd, SIGSTOP);
            // One a freezer holds keeps its stop until it is thawed, and a resume's SIGCONT
            // takes that stop back: it stays as the guest left it.
            frozen[process.pid] = {std::move(pidfd), !stoppedItself, false};
            still = still && (stoppedItself || heldByFreezer(process.pid));
        }
        if (still)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ProcessTree::thaw(FrozenProcesses& frozen) {
    for (const auto& [pid, process] : frozen)
        if (process.stoppedHere)
            signal(process.pidfd, SIGCONT);
    frozen.clear();
}

}  // namespace pelko::platform
