#pragma once
// A cgroup of the host that holds one guest and everything it starts, bounded as a real hypervisor
// bounds its guest (GuestBounds: its CPUs, its memory, its tasks). Nothing in it leaves it by
// forking, however quickly a program's line of descent changes its numbers; a fork loop or a memory
// hog inside leaves the host, and the guest itself, able to go on; and it is ended as one: no fork
// succeeds once its end has begun, so the end catches every process in it.
//
// Inside are the guest's own leaf ("guest") and its programs' ("programs"), whose bounds are below
// the cage's, so that room is kept for the guest's own threads, processes and memory; and, in the
// hierarchy of the pids controller, the warden's ("warden"), which it holds as long as the cage is
// its own (GuestCageLeftovers). The out-of-memory killer chooses among its programs, never the
// guest (nor its keeper) while one is left. The warden makes it where the host lets it make a cgroup with the pids controller: as root
// on a cgroup v1 host (a cage in each hierarchy of the pids, cpu, memory and freezer controllers),
// or in a cgroup v2 subtree handed down to it; elsewhere the guest runs without one.

#include "platform/files/UniqueFd.h"
#include "platform/virt/GuestBounds.h"
#include "platform/virt/ProcessTree.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

class GuestCage {
public:
    // Of the bounds' tasks, those only the guest's own threads and processes may take.
    static constexpr int guestTasks = 128;
    // Of the bounds' memory, what the guest's own leaf keeps for itself: the programs together
    // hold at most the rest.
    static std::uint64_t guestMemory(std::uint64_t memoryBytes);

    // A new cage below the cgroups of the calling process, bounded by `bounds`, with the calling
    // process (the warden) in its leaf; nothing where the host does not allow one (no pids
    // controller). A bound the host has no controller for is left out and named in unbounded().
    // Cages left over are ended and removed on the way, with whatever is left in them
    // (GuestCageLeftovers).
    static std::optional<GuestCage> make(const GuestBounds& bounds);
    // The cage the calling process is in (the guest, its keeper or a program); nothing when it is
    // in none.
    static std::optional<GuestCage> ofThisProcess();
    // The same of another process.
    static std::optional<GuestCage> ofProcess(pid_t pid);

    // The cage's folder in the hierarchy of the pids controller.
    const std::filesystem::path& folder() const { return m_folders.front(); }
    // The cage's folder in each of its hierarchies (one on cgroup v2).
    const std::vector<std::filesystem::path>& folders() const { return m_folders; }
    // The bounds make() was asked for and the host had no controller for ("CPUs", "memory").
    const std::vector<std::string>& unbounded() const { return m_unbounded; }

    // Moves `process` (the guest, before its exec) into the guest's leaf, out of the out-of-memory
    // killer's choice where the host lets it (CAP_SYS_RESOURCE); false when a hierarchy refused
    // the move, with which leaf and why in `refusal`.
    bool enter(pid_t process, std::string& refusal) const;
    // Moves `process` (0: the calling one) out of the cage, to the cgroups the cage is in.
    bool leave(pid_t process = 0) const;
    // Ends the cage once its warden has left it, the calling process leaving it first: every
    // process in it and below it (SIGKILL), and its folders; false while something of it still
    // runs or stays at the deadline (GuestCageLeftovers::end).
    bool end(ProcessTree::Clock::time_point deadline) const;

    // Thaws the programs' leaf and every cgroup below it, which a program with the right to (root,
    // or the cage's user on cgroup v2) may have frozen: what is killed there goes only once thawed.
    void thawPrograms() const;
    // Thaws every cgroup of the cage but the programs' leaf and those below it, which it freezes
    // first (GuestCageLeftovers::thawAllButPrograms): a program with the right to may freeze the
    // guest's leaf or the whole cage, and what ends the machine waits on nothing frozen.
    void thawAllButPrograms() const;

    // The programs' leaf, opened ahead: a child between its fork and its exec, which may make
    // only system calls, enters it with enterProgramsLeaf().
    std::vector<UniqueFd> openProgramsLeaf() const;
    // Moves the calling process into the leaf `leaf` was opened on; only system calls, so safe in
    // a child of a threaded process before its exec. False when one hierarchy refused.
    static bool enterProgramsLeaf(const std::vector<UniqueFd>& leaf) noexcept;
    // How many of the programs the out-of-memory killer has ended in the cage so far; nothing where
    // the cage has no memory controller.
    std::optional<std::uint64_t> programsEndedForMemory() const;
    // A descriptor that turns readable when the programs' memory runs out (drain it with
    // drainOutOfMemoryNotice); none where the host does not tell.
    UniqueFd outOfMemoryNotice() const;
    static void drainOutOfMemoryNotice(int notice);

private:
    explicit GuestCage(std::vector<std::filesystem::path> folders) : m_folders(std::move(folders)) {}
    // Makes the cage in `folders` (one for each hierarchy, the pids one first) and bounds it.
    static std::optional<GuestCage> build(std::vector<std::filesystem::path> folders, bool unified,
                                          const GuestBounds& bounds);

    std::vector<std::filesystem::path> m_folders;
    std::vector<std::string> m_unbounded;
};

}  // namespace pelko::platform
