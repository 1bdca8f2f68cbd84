// The cage is found from what the kernel says of the calling process: its cgroup in the hierarchy
// that has the pids controller (/proc/self/cgroup) and where that hierarchy is mounted
// (/proc/self/mountinfo). Its name carries the warden's number, so a cage whose warden and keeper
// were both killed is known as left over.
#include "platform/virt/GuestCage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

constexpr std::string_view cagePrefix = "pelkovm-guest-";

bool hasWord(const std::string& commaSeparated, std::string_view word) {
    std::istringstream words(commaSeparated);
    for (std::string each; std::getline(words, each, ',');)
        if (each == word)
            return true;
    return false;
}

bool writeFile(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && written;
}

// The folder of the calling process's cgroup in the hierarchy with the pids controller: a cgroup v1
// hierarchy of its own where there is one, else the v2 hierarchy (whether it has the controller
// shows in the cage made below it).
std::optional<fs::path> ownPidsCgroup() {
    std::optional<std::string> v1Path;
    std::optional<std::string> v2Path;
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        // ID:CONTROLLERS:PATH
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            v2Path = line.substr(second + 1);
        else if (hasWord(controllers, "pids"))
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
        if (type == "cgroup" && v1Path && hasWord(options, "pids"))
            path = v1Path;
        else if (type == "cgroup2" && v2Path && !v1Path)
            path = v2Path;
        if (!path)
            continue;
        // The mount shows the hierarchy from its root down.
        if (root == "/")
            return fs::path(point) / fs::path(*path).relative_path();
        if (path->starts_with(root) && (path->size() == root.size() || (*path)[root.size()] == '/'))
            return fs::path(point) / fs::path(path->substr(root.size())).relative_path();
    }
    return std::nullopt;
}

// The processes in the cage, as it lists them (the caller not among them).
std::set<pid_t> members(const fs::path& cage) {
    std::set<pid_t> found;
    std::ifstream listed(cage / "cgroup.procs");
    const pid_t self = ::getpid();
    for (pid_t pid; listed >> pid;)
        if (pid != self)
            found.insert(pid);
    return found;
}

// Kills each listed process through a pidfd: a number read before it was held may have gone to a
// process outside the cage meanwhile, so only what the cage still lists once held is killed.
void killEach(const fs::path& cage, const std::set<pid_t>& listed) {
    std::vector<std::pair<pid_t, UniqueFd>> held;
    for (const pid_t pid : listed)
        if (UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0))); pidfd)
            held.emplace_back(pid, std::move(pidfd));
    const std::set<pid_t> still = members(cage);
    for (const auto& [pid, pidfd] : held)
        if (still.contains(pid))
            ProcessTree::signal(pidfd, SIGKILL);
}

// Removes the cages of wardens that have ended and left them empty (an occupied cgroup refuses to
// go).
void removeLeftCages(const fs::path& parent) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(cagePrefix))
            continue;
        pid_t warden = 0;
        const char* digits = name.data() + cagePrefix.size();
        const auto parsed = std::from_chars(digits, name.data() + name.size(), warden);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size())
            continue;
        if (::kill(warden, 0) != 0 && errno == ESRCH)
            ::rmdir(it->path().c_str());
    }
}

}  // namespace

std::optional<GuestCage> GuestCage::make() {
    const auto own = ownPidsCgroup();
    if (!own)
        return std::nullopt;
    removeLeftCages(*own);
    GuestCage cage(*own / (std::string(cagePrefix) + std::to_string(::getpid())));
    // One left by an earlier process of this number is no one's now.
    if (::mkdir(cage.m_folder.c_str(), 0755) != 0 &&
        (errno != EEXIST || ::rmdir(cage.m_folder.c_str()) != 0 || ::mkdir(cage.m_folder.c_str(), 0755) != 0))
        return std::nullopt;
    if (!writeFile(cage.m_folder / "pids.max", std::to_string(taskLimit))) {
        ::rmdir(cage.m_folder.c_str());
        return std::nullopt;
    }
    return cage;
}

std::optional<GuestCage> GuestCage::ofThisProcess() {
    const auto own = ownPidsCgroup();
    if (!own || !own->filename().string().starts_with(cagePrefix))
        return std::nullopt;
    return GuestCage(*own);
}

bool GuestCage::enter() const {
    return writeFile(m_folder / "cgroup.procs", "0");
}

bool GuestCage::leave() const {
    return writeFile(m_folder.parent_path() / "cgroup.procs", "0");
}

bool GuestCage::end(ProcessTree::Clock::time_point deadline) const {
    // From here on no fork in the cage succeeds, so each listing holds all that is left.
    writeFile(m_folder / "pids.max", "0");
    // Where the kernel ends a cgroup at once (cgroup v2), it is asked to.
    const bool endedAtOnce = writeFile(m_folder / "cgroup.kill", "1");
    for (std::set<pid_t> listed; !(listed = members(m_folder)).empty();) {
        if (!endedAtOnce)
            killEach(m_folder, listed);
        if (ProcessTree::Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::rmdir(m_folder.c_str());
    return true;
}

}  // namespace pelko::platform
