#pragma once
// The processes below one process (its children, theirs, and so on, as /proc lists them), and the
// two things done to all of them at once: ending them, and freezing them until a thaw. Each is
// held by a pidfd before it is signalled and checked again to be below the same parent once held,
// so that a number the kernel hands out again is never hit.

#include "platform/files/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <vector>

namespace pelko::platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';

    bool ended() const { return state == 'Z' || state == 'X'; }
};

// A process that a freeze found running and stopped, or found stopped by someone else.
struct FrozenProcess {
    UniqueFd pidfd;
    // Only what the freeze stopped is continued by the thaw: a program that had stopped itself
    // stays stopped.
    bool stoppedHere = false;
    // Whether its holder has handed it on to another process too (a keeper that ends it should the
    // holder be killed first).
    bool handedOn = false;
};
using FrozenProcesses = std::map<pid_t, FrozenProcess>;

class ProcessTree {
public:
    using Clock = std::chrono::steady_clock;

    ProcessTree() = delete;

    static std::vector<ProcessEntry> childrenOf(pid_t parent);
    // Every process below `root` but the spared and what is below them, parents before their
    // children.
    static std::vector<ProcessEntry> below(pid_t root, const std::set<pid_t>& spared = {});
    // The process held, once it is known to be the one that was listed (the same parent); nothing
    // when it is gone.
    static UniqueFd hold(const ProcessEntry& process);
    static bool hasEnded(const UniqueFd& pidfd);
    // Sends the signal through the pidfd; whether it was sent.
    static bool signal(const UniqueFd& pidfd, int signal);
    // Whether every thread of the process is stopped (or gone): a signal stops a thread only once it
    // leaves the kernel, so a write it is in finishes first.
    static bool standsStill(pid_t pid);
    // Whether a frozen freezer cgroup holds the process (cgroup v1 freezer.state, v2 cgroup.events):
    // it runs no more than a stopped one, and a stop signal reaches it only once it is thawed.
    static bool heldByFreezer(pid_t pid);

    // Ends (SIGKILL) every process below `root` but the spared, repeating while new ones appear (a
    // program may fork while it is being ended), and returns once each has ended or at the
    // deadline.
    static void endBelow(pid_t root, const std::set<pid_t>& spared, Clock::time_point deadline);

    // Stops (SIGSTOP) every process below `root` but the spared, adding each to `frozen`, and
    // returns once none of them runs (stopped, or held by a freezer); false when one still ran at
    // the deadline. A stopped program forks no more, so the rounds come to an end.
    static bool freezeBelow(pid_t root, const std::set<pid_t>& spared, FrozenProcesses& frozen,
                            Clock::time_point deadline);
    // Continues what the freeze stopped, and forgets all of it.
    static void thaw(FrozenProcesses& frozen);
};

}  // namespace pelko::platform
