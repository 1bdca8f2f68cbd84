// From /proc/<pid>/cgroup (ID:CONTROLLERS:PATH) and where each hierarchy is mounted
// (/proc/self/mountinfo), which shows the hierarchy from the mount's root down.
#include "platform/virt/ProcessCgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace pelko::platform {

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
        else if (listsWord(controllers, controller))
            v1Path = line.substr(second + 1);
    }
    if (v1Path)
        return mountedCgroup(*v1Path, [&](const std::string& type, const std::string& options) {
            return type == "cgroup" && listsWord(options, controller);
        });
    if (v2Path)
        return mountedCgroup(*v2Path, [](const std::string& type, const std::string&) { return type == "cgroup2"; });
    return std::nullopt;
}

std::optional<fs::path> pidsCgroupOf(pid_t pid) {
    return cgroupOf(pid, "pids");
}

std::optional<fs::path> mountedCgroup(
    const std::string& path, const std::function<bool(const std::string& type, const std::string& options)>& matches) {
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
        if (!matches(type, options))
            continue;
        if (root == "/")
            return fs::path(point) / fs::path(path).relative_path();
        if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'))
            return fs::path(point) / fs::path(path.substr(root.size())).relative_path();
    }
    return std::nullopt;
}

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
    return ::close(fd) == 0 && written;
}

}  // namespace pelko::platform
