// From /proc/<pid>/cgroup (ID:CONTROLLERS:PATH) and where each hierarchy is mounted
// (/proc/self/mountinfo), which shows the hierarchy from the mount's root down.
#include "platform/virt/ProcessCgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::platform {

// Turns a pid and a controller name into a cgroup folder. The paths the kernel lists for the
// process are read first, the v1 or v2 hierarchy is chosen from them, and mountedCgroup joins the
// chosen path to a mount point this process sees. Nothing is cached, so each lookup reads /proc
// afresh; a file that cannot be opened yields no lines and ends as an empty membership or nullopt.
CgroupMembership cgroupMembershipOf(pid_t pid) {
    CgroupMembership membership;
    std::ifstream cgroups("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        // ID:CONTROLLERS:PATH
        const auto first = line.find(':');
        // With no first colon this is npos too, so one check covers both.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        // "4:cpu,cpuacct:/a" gives "cpu,cpuacct" and "/a"; "0::/a" goes to v2. Only the first two
        // colons split, so a path may hold more.
        std::string controllers = line.substr(first + 1, second - first - 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            membership.v2 = line.substr(second + 1);
        else
            membership.v1.emplace_back(std::move(controllers), line.substr(second + 1));
    }
    return membership;
}

std::optional<fs::path> CgroupMembership::v1Folder(std::string_view controller) const {
    for (const auto& [controllers, path] : v1)
        if (listsWord(controllers, controller))
            return mountedCgroup(path, [&](const std::string& type, const std::string& options) {
                return type == "cgroup" && listsWord(options, controller);
            });
    return std::nullopt;
}

std::optional<fs::path> CgroupMembership::v2Folder() const {
    if (!v2)
        return std::nullopt;
    return mountedCgroup(*v2, [](const std::string& type, const std::string&) { return type == "cgroup2"; });
}

std::optional<fs::path> cgroupOf(pid_t pid, std::string_view controller) {
    const CgroupMembership membership = cgroupMembershipOf(pid);
    const bool inV1 = std::ranges::any_of(
        membership.v1, [&](const auto& each) { return listsWord(each.first, controller); });
    // A v1 hierarchy that is listed but not mounted gives nullopt, with no fallback to v2.
    return inV1 ? membership.v1Folder(controller) : membership.v2Folder();
}

std::optional<fs::path> pidsCgroupOf(pid_t pid) {
    return cgroupOf(pid, "pids");
}

std::optional<fs::path> cgroupHierarchyRoot(pid_t pid, std::string_view controller) {
    const CgroupMembership membership = cgroupMembershipOf(pid);
    const bool inV1 = std::ranges::any_of(
        membership.v1, [&](const auto& each) { return listsWord(each.first, controller); });
    if (!inV1 && !membership.v2)
        return std::nullopt;
    // Asking for "/" passes over partial mounts, since "/" does not start with a root such as
    // "/a".
    const auto root = mountedCgroup("/", [&](const std::string& type, const std::string& options) {
        return inV1 ? type == "cgroup" && listsWord(options, controller) : type == "cgroup2";
    });
    // Without the slash that the root's empty path leaves at the end.
    if (root && !root->has_filename())
        return root->parent_path();
    return root;
}

std::optional<fs::path> mountedCgroup(
    const std::string& path,
    const std::function<bool(const std::string& type, const std::string& options)>& matches) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT DEVICE ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // The number of tags varies, so the type is found by the separator and not by counting
        // fields.
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        if (!matches(type, options))
            continue;
        // relative_path drops the leading slash; joining an absolute path would replace the mount
        // point.
        if (root == "/")
            return fs::path(point) / fs::path(path).relative_path();
        // With root "/a" mounted on /mnt, "/a/b" becomes /mnt/b. The check for a slash keeps out
        // "/ab", which only shares the letters.
        if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'))
            return fs::path(point) / fs::path(path.substr(root.size())).relative_path();
    }
    return std::nullopt;
}

// Compares whole entries, so "cpu" is not found in "cpuacct,pids".
bool listsWord(const std::string& commaSeparated, std::string_view word) {
    std::istringstream words(commaSeparated);
    for (std::string each; std::getline(words, each, ',');)
        if (each == word)
            return true;
    return false;
}

bool writeCgroupFile(const fs::path& file, std::string_view text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close comes first in the condition so that it runs after a failed or short write too.
    return ::close(fd) == 0 && written;
}

}  // namespace pelko::platform
