#pragma once
// Where a process's cgroup is, as the kernel says: for the cages of guests, which are found from
// their warden's cgroup also by a process other than the warden.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelko::platform {

// The folder of the process's cgroup in the hierarchy with the controller ("pids", "cpu", …): a
// cgroup v1 hierarchy of its own where there is one, else the v2 hierarchy. Nothing when the
// process is gone or its hierarchy is not mounted where this process sees it.
std::optional<std::filesystem::path> cgroupOf(pid_t pid, std::string_view controller);
std::optional<std::filesystem::path> pidsCgroupOf(pid_t pid);

}  // namespace pelko::platform
