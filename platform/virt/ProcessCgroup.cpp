// From /proc/<pid>/cgroup (ID:CONTROLLERS:PATH) and where each hierarchy is mounted
// (/proc/self/mountinfo), which shows the hierarchy from the mount's root down.
#include "platform/virt/ProcessCgroup.h"

#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

bool hasWord(const std::string& commaSeparated, std::string_view word) {
    std::istringstream words(commaSeparated);
    for (std::string each; std::getline(words, each, ',');)
        if (each == word)
            return true;
    return false;
}

}  // namespace

std::optional<fs::path> cgroupOf(pid_t pid, std::string_view controller) {
    std::optional<std::string> v1Path;
    std::optional<std::string> v2Path;
    std::ifstream cgroups("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            v2Path = line.substr(second + 1);
        else if (hasWord(controllers, controller))
            v1Path = line.substr(second + 1);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT DEVICE ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        std::optional<std::string> path;
        if (type == "cgroup" && v1Path && hasWord(options, controller))
            path = v1Path;
        else if (type == "cgroup2" && v2Path && !v1Path)
            path = v2Path;
        if (!path)
            continue;
        if (root == "/")
            return fs::path(point) / fs::path(*path).relative_path();
        if (path->starts_with(root) && (path->size() == root.size() || (*path)[root.size()] == '/'))
            return fs::path(point) / fs::path(path->substr(root.size())).relative_path();
    }
    return std::nullopt;
}

std::optional<fs::path> pidsCgroupOf(pid_t pid) {
    return cgroupOf(pid, "pids");
}

}  // namespace pelko::platform
