#pragma once
// The programs the guest started, wherever they went since: the guest is the subreaper of what its
// commands start, so a program that leaves its process group or session, or outlives its parent,
// stays below the guest. A stop ends them all, a save freezes them, and whatever ends below the
// guest is reaped. In a cage (GuestCage) they live in the programs' leaf, below the guest's own
// bounds, and one the out-of-memory killer ended is told of by name, as a guest's kernel tells.

#include <sys/types.h>

#include <functional>
#include <string>

namespace pelko::guest {

class GuestPrograms {
public:
    GuestPrograms() = delete;

    // How long endAll() and freeze() wait at most for the programs to be gone or to stand still:
    // a process the kernel holds up (a hung network file system) holds the guest only so long.
    static constexpr int waitSeconds = 5;

    // Once, in the guest program, before it starts any thread (the signals it handles are blocked
    // for every thread). Until then the calls below touch no process: a test that runs a guest in
    // its own process has children of its own.
    static void adopt();
    // A process of the guest's own (its keeper), never one of its programs.
    static void spare(pid_t pid);
    // Where the guest tells of a program its memory's bound ended (its log); once, before a program
    // starts.
    static void tellEndsForMemory(std::function<void(const std::string&)> tell);

    // In a child between its clone and its exec (only system calls: safe in a threaded guest):
    // makes it one of the guest's programs, in the programs' leaf of the cage and the out-of-memory
    // killer's to choose before the guest (oom_score_adj 1000: among programs, the largest). False,
    // with errno set, when the cage refused it its leaf: it would run in the guest's own room.
    static bool enterAsProgram() noexcept;

    // Runs `spawn`, which starts a child and gives its pid (or -1), so that the child is left to
    // its caller, who waits for it with waitFor(). `spawn` has the kernel write the child's pid
    // into `child` at the clone (CLONE_PARENT_SETTID, as startProgram() does), so that the guest
    // knows the child before it can end and never reaps it, while it goes on reaping its other
    // children however long the start takes; and clones it with no exit signal (as startProgram()
    // does), so that its end, until its starter waits, hides no orphan's from the reaping. Waits while the programs are frozen; throws
    // GuestError once the guest has ended them: nothing starts after the stop. `spawn` runs
    // outside the programs' lock, so that one slow start holds up no other; a freeze waits for the
    // starts under way, lest it miss the child of one, and the end goes on killing until none is.
    static pid_t startWaitedFor(const std::function<pid_t(pid_t& child)>& spawn);
    // Waits for the end of a child that startWaitedFor() started; its wait status.
    static int waitFor(pid_t pid);

    // Ends every program (SIGKILL), and returns once each has ended, so that everything it wrote
    // is in its files; one frozen in a cgroup of the cage is thawed to go, and so is the child of a
    // start, which would otherwise hold the start, and the end, for good.
    static void endAll();

    // Stops every program (SIGSTOP) and returns once none runs, so that what the guest writes
    // next is of one moment. Each one frozen is entrusted to the keeper, which ends it should the
    // guest be killed meanwhile. False when one still ran at the time limit.
    static bool freeze();
    // Continues what freeze() stopped.
    static void thaw();
    // Continues what freeze() stopped once the guest itself is next continued (SIGCONT), as a
    // paused machine that saved its state is continued by its resume; at once when it was
    // continued since the freeze (a save the machine gave up on). A continue sent before the
    // freeze does not count.
    static void thawWhenContinued();
};

}  // namespace pelko::guest
