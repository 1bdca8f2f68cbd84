#pragma once
// Guest cages (GuestCage) seen from outside: their names and shape, whether one is left over, and
// the one end of a cage, which serves its warden, its keeper, the process that runs the machine and
// the next warden to make a cage alike.

#include "platform/virt/ProcessTree.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

class GuestCageLeftovers {
public:
    GuestCageLeftovers() = delete;

    static constexpr std::string_view prefix = "pelkovm-guest-";
    // A cage's leaves: the warden's own (in the hierarchy of the pids controller alone), the
    // guest's and its programs'. The warden is in its leaf before the other two are made.
    static constexpr std::string_view wardenLeaf = "warden";
    static constexpr std::string_view guestLeaf = "guest";
    static constexpr std::string_view programsLeaf = "programs";
    // On cgroup v2, the leaf beside the cage that a warden alone in its cgroup moves into, so that
    // its cgroup may hand the controllers down: "pelkovm-warden-<the cage's id>".
    static constexpr std::string_view besidePrefix = "pelkovm-warden-";

    // "pelkovm-guest-<id>", the id drawn at random for each call: it says nothing of a process,
    // which another PID namespace numbers otherwise.
    static std::string newCageName();
    // Whether a folder of this name may be a cage of this build's ("pelkovm-guest-" and its id).
    static bool isCageName(std::string_view name);

    enum class Verdict {
        // Its warden is in its leaf, or it has no warden's leaf and something runs in it (a cgroup
        // only named like a cage): it is left alone.
        kept,
        // Its warden's leaf holds no task, and the cage is whole or something runs in it elsewhere:
        // its warden has left it for good, and what runs in it is ended.
        leftOver,
        // Not whole, and nothing runs in it (a cage being made, or one whose end was cut short):
        // its folders are removed while nothing runs in it.
        empty,
    };
    // The verdict on the cage whose folder in the hierarchy of the pids controller is `cage`, read
    // from the cgroups themselves (a task count, not a listing, which leaves out the processes of
    // other PID namespaces), the same in any PID namespace.
    static Verdict judge(const std::filesystem::path& cage);

    // Moves `process` (0: the calling one) out of the cage, to the cgroups the cage is in; false
    // when one hierarchy refused.
    static bool leave(const std::vector<std::filesystem::path>& cage, pid_t process = 0);

    // Ends the cage once it is left over: the calling process leaves it first and thaws all of it
    // but the programs' leaf (thawAllButPrograms); until its warden has left its leaf, it is waited
    // for. Then no fork in it succeeds, every process in
    // it and in every cgroup below it is ended (where the host has a freezer, frozen while it is listed, so
    // a line of descent that forks and exits in a loop cannot get ahead of the listing, and every
    // freezer cgroup of it thawed once the kills are queued, so that none frozen by the guest holds
    // them back), and its folders are removed, the deepest first, its folder in the hierarchy of
    // the pids controller last. True once nothing of it runs and no folder of it stays; false at
    // the deadline (its warden still in it, or a process held up in the kernel), with why in
    // `whyNot` when given.
    static bool end(const std::vector<std::filesystem::path>& cage, ProcessTree::Clock::time_point deadline,
                    std::string* whyNot = nullptr);
    // Ends every cage left over beside the calling process's own (below the cgroups it is in, in
    // each hierarchy), and those in the other scopes of guests' wardens when the caller is in one
    // (the user's service manager makes one for each warden). A cage is judged by its folder in the
    // pids hierarchy wherever that is (a cage seen in a hierarchy shared with other sessions may
    // have it below another's cgroup), and left alone, unnamed, once its warden is in it: a VM's
    // that runs or is starting, from any session. One sentence for each cage left over that could
    // not be ended by the deadline, naming it and why.
    static std::vector<std::string> endLeft(ProcessTree::Clock::time_point deadline);

    // Thaws the cgroup and every cgroup below it, the deepest first: a cgroup v1 freezer cgroup
    // stays frozen when the one it is in thaws, and a v2 one keeps its own cgroup.freeze.
    static void thaw(const std::filesystem::path& cgroup);
    // Thaws every cgroup of the cage (its folder in each hierarchy) but the programs' leaf and those
    // below it, which it freezes first: what a program of the guest froze above its own leaf (the
    // guest's leaf, the whole cage) holds no wait on the guest, its keeper or its warden, and no
    // program frozen runs again before the cage's end kills it. A folder that is not a cage's, on a
    // cgroup file system, is left as it is.
    static void thawAllButPrograms(const std::vector<std::filesystem::path>& cage);
};

}  // namespace pelko::platform
