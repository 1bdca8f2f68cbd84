#pragma once
// Guest cages (GuestCage) seen from outside: the name that ties a cage to the one warden that made
// it, and the end of a cage by a process the guest's programs cannot reach, whose warden is gone:
// the process that runs the machine once the warden has ended, and the next warden to make a cage
// for every cage whose warden no longer lives.

#include "platform/virt/ProcessTree.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::platform {

class GuestCageLeftovers {
public:
    GuestCageLeftovers() = delete;

    static constexpr std::string_view prefix = "pelkovm-guest-";

    // "pelkovm-guest-<pid>-<start>": the warden's number and when it started, so that a number
    // given out again names another cage. Empty once the process is gone.
    static std::string cageName(pid_t warden);
    // The folders of the cage the warden makes: one below its cgroup in each hierarchy that can
    // bound a cage (pids, cpu, memory, freezer; one on cgroup v2), the pids one first. None once it
    // is gone or where it is in no pids cgroup this process sees.
    static std::vector<std::filesystem::path> cageOf(pid_t warden);
    // The same, found from a process inside the cage (the guest), wherever in the cage it is: the
    // cgroups of `inside` or those above them that bear the warden's cage's name. None when
    // `inside` is in no cage of the warden's.
    static std::vector<std::filesystem::path> cageOf(pid_t warden, pid_t inside);
    // Whether a folder of this name is a cage (a name of older builds, "pelkovm-guest-<pid>", is
    // too), and whether its warden still runs (by the number alone for an older name).
    static bool isCage(std::string_view name);
    static bool wardenLives(std::string_view cageName);

    // Ends every process in the cage's folders and in the cgroups below them and removes them: no
    // fork in it succeeds once this has begun, and where the host has a freezer it is frozen while
    // it is listed, so a line of descent that forks and exits in a loop cannot get ahead of the
    // listing. True once the cage is gone; false when a process was still in it at the deadline
    // (held up in the kernel).
    static bool end(const std::vector<std::filesystem::path>& folders,
                    ProcessTree::Clock::time_point deadline);
    // Ends every cage beside the calling process's own (below the cgroups it is in) whose warden no
    // longer lives, and those in the other scopes of guests' wardens when the caller is in one (the
    // user's service manager makes one for each warden).
    static void endLeft(ProcessTree::Clock::time_point deadline);
};

}  // namespace pelko::platform
