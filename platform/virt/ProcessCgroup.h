#pragma once
// Where a process's cgroup is, as the kernel says: for the cages of guests, which are found from
// the cgroups of a process in them or beside them.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::platform {

// What /proc/<pid>/cgroup lists: each cgroup v1 hierarchy's controllers ("cpu,cpuacct") with the
// process's path in it, and its path in the v2 hierarchy.
struct CgroupMembership {
    std::vector<std::pair<std::string, std::string>> v1;
    std::optional<std::string> v2;

    // The folder of the process's cgroup in the v1 hierarchy with the controller, where one is
    // listed and mounted.
    std::optional<std::filesystem::path> v1Folder(std::string_view controller) const;
    // Its folder in the v2 hierarchy, where that is mounted.
    std::optional<std::filesystem::path> v2Folder() const;
};
CgroupMembership cgroupMembershipOf(pid_t pid);

// The folder of the process's cgroup in the hierarchy with the controller ("pids", "cpu", …): a
// cgroup v1 hierarchy of its own where there is one, else the v2 hierarchy. Nothing when the
// process is gone or its hierarchy is not mounted where this process sees it.
std::optional<std::filesystem::path> cgroupOf(pid_t pid, std::string_view controller);
std::optional<std::filesystem::path> pidsCgroupOf(pid_t pid);
// The folder of the root cgroup of that hierarchy, where it is mounted whole (a mount of a cgroup
// below the root shows only part of it): nothing where it is not.
std::optional<std::filesystem::path> cgroupHierarchyRoot(pid_t pid, std::string_view controller);

// Where the hierarchy that `matches` picks out by its mount's type and options ("cgroup",
// "rw,pids") is mounted, as the folder of the cgroup `path` in it.
std::optional<std::filesystem::path> mountedCgroup(
    const std::string& path,
    const std::function<bool(const std::string& type, const std::string& options)>& matches);

// Whether a comma-separated list (a mount's options, a hierarchy's controllers) holds `word`.
bool listsWord(const std::string& commaSeparated, std::string_view word);

// Writes one value to a cgroup's file in one write, as the kernel takes it; false when refused.
bool writeCgroupFile(const std::filesystem::path& file, std::string_view text);

}  // namespace pelko::platform
