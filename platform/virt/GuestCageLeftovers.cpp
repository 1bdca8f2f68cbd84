// A cage is ended from its listings: a cgroup lists its processes (cgroup.procs) in every version,
// and a process leaves it only by writing a cgroup's files, which the guest's programs may not do
// on a cgroup v1 host unless they are root (on cgroup v2, where the cage is in a subtree handed to
// their user, they may move within that subtree).
#include "platform/virt/GuestCageLeftovers.h"

#include "platform/files/UniqueFd.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/ProcessStat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

constexpr std::string_view scopeSuffix = ".scope";

struct Owner {
    pid_t pid = 0;
    // Nothing in a name of older builds.
    std::optional<unsigned long long> startTime;
};

template <typename Number>
bool readNumber(std::string_view& text, Number& number) {
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
    if (parsed.ec != std::errc() || parsed.ptr == text.data())
        return false;
    text.remove_prefix(std::size_t(parsed.ptr - text.data()));
    return true;
}

// "pelkovm-guest-<pid>" or "pelkovm-guest-<pid>-<start>", with `suffix` after it.
std::optional<Owner> ownerOf(std::string_view name, std::string_view suffix = {}) {
    if (!name.starts_with(GuestCageLeftovers::prefix) || !name.ends_with(suffix))
        return std::nullopt;
    name.remove_prefix(GuestCageLeftovers::prefix.size());
    name.remove_suffix(suffix.size());
    Owner owner;
    if (!readNumber(name, owner.pid) || owner.pid <= 0)
        return std::nullopt;
    if (name.starts_with('-')) {
        name.remove_prefix(1);
        unsigned long long start = 0;
        if (!readNumber(name, start))
            return std::nullopt;
        owner.startTime = start;
    }
    if (!name.empty())
        return std::nullopt;
    return owner;
}

// A zombie has ended all it will do: its cage is left over.
bool lives(const Owner& owner) {
    const auto stat = readProcessStat("/proc/" + std::to_string(owner.pid) + "/stat");
    if (!stat)
        return ::kill(owner.pid, 0) == 0 || errno != ESRCH;
    if (stat->state == 'Z' || stat->state == 'X')
        return false;
    return !owner.startTime || *owner.startTime == stat->startTime;
}

// The cgroup and those below it, the deepest first.
std::vector<fs::path> subtree(const fs::path& cgroup) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(cgroup, error), end; !error && it != end; it.increment(error))
        if (std::error_code notFolder; it->is_directory(notFolder) && !it->is_symlink(notFolder)) {
            auto below = subtree(it->path());
            found.insert(found.end(), below.begin(), below.end());
        }
    found.push_back(cgroup);
    return found;
}

std::set<pid_t> members(const fs::path& cgroup) {
    std::set<pid_t> found;
    std::ifstream listed(cgroup / "cgroup.procs");
    const pid_t self = ::getpid();
    for (pid_t pid; listed >> pid;)
        if (pid != self)
            found.insert(pid);
    return found;
}

// Kills what the cgroup lists through pidfds, and only what it still lists once they are held: a
// number read before may have gone to a process outside meanwhile. Whether any was listed.
bool killMembers(const fs::path& cgroup) {
    const std::set<pid_t> listed = members(cgroup);
    std::vector<std::pair<pid_t, UniqueFd>> held;
    for (const pid_t pid : listed)
        if (UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0))); pidfd)
            held.emplace_back(pid, std::move(pidfd));
    const std::set<pid_t> still = members(cgroup);
    for (const auto& [pid, pidfd] : held)
        if (still.contains(pid))
            ProcessTree::signal(pidfd, SIGKILL);
    return !listed.empty();
}

// The calling process's cgroup in each hierarchy that can bound a cage, the pids one first.
std::vector<fs::path> ownCgroups() {
    std::vector<fs::path> own;
    for (const char* controller : {"pids", "cpu", "memory", "freezer"})
        if (const auto folder = cgroupOf(::getpid(), controller);
            folder && std::find(own.begin(), own.end(), *folder) == own.end())
            own.push_back(*folder);
    return own;
}

// Ends the left cages below `parents` (a cgroup in each hierarchy, the pids one first).
void endCagesIn(const std::vector<fs::path>& parents, ProcessTree::Clock::time_point deadline) {
    std::error_code error;
    for (fs::directory_iterator it(parents.front(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!GuestCageLeftovers::isCage(name) || GuestCageLeftovers::wardenLives(name))
            continue;
        std::vector<fs::path> folders;
        for (const fs::path& parent : parents)
            folders.push_back(parent / name);
        GuestCageLeftovers::end(folders, deadline);
    }
}

}  // namespace

std::string GuestCageLeftovers::cageName(pid_t warden) {
    const auto stat = readProcessStat("/proc/" + std::to_string(warden) + "/stat");
    if (!stat)
        return {};
    return std::string(prefix) + std::to_string(warden) + "-" + std::to_string(stat->startTime);
}

std::vector<fs::path> GuestCageLeftovers::cageOf(pid_t warden) {
    const std::string name = cageName(warden);
    std::vector<fs::path> folders;
    if (name.empty())
        return folders;
    for (const char* controller : {"pids", "cpu", "memory", "freezer"})
        if (const auto cgroup = cgroupOf(warden, controller))
            if (const fs::path folder = *cgroup / name;
                std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
    if (!folders.empty() && !pidsCgroupOf(warden))
        folders.clear();
    return folders;
}

std::vector<fs::path> GuestCageLeftovers::cageOf(pid_t warden, pid_t inside) {
    const std::string name = cageName(warden);
    std::vector<fs::path> folders;
    if (name.empty())
        return folders;
    for (const char* controller : {"pids", "cpu", "memory", "freezer"}) {
        auto cgroup = cgroupOf(inside, controller);
        while (cgroup && cgroup->has_filename() && cgroup->filename() != name)
            cgroup = cgroup->parent_path();
        if (cgroup && cgroup->has_filename() &&
            std::find(folders.begin(), folders.end(), *cgroup) == folders.end())
            folders.push_back(*cgroup);
        else if (folders.empty())
            return folders;
    }
    return folders;
}

bool GuestCageLeftovers::isCage(std::string_view name) {
    return ownerOf(name).has_value();
}

bool GuestCageLeftovers::wardenLives(std::string_view cageName) {
    const auto owner = ownerOf(cageName);
    return owner && lives(*owner);
}

bool GuestCageLeftovers::end(const std::vector<fs::path>& cage, ProcessTree::Clock::time_point deadline) {
    std::error_code error;
    std::vector<fs::path> folders;
    for (const fs::path& folder : cage)
        if (fs::is_directory(folder, error))
            folders.push_back(folder);
    // No fork succeeds from here on, in the cage or below it (the bound is the subtree's); where
    // the kernel ends a cgroup at once (v2) it is asked to.
    for (const fs::path& folder : folders) {
        writeCgroupFile(folder / "pids.max", "0");
        writeCgroupFile(folder / "cgroup.kill", "1");
    }
    const auto freeze = [&](bool frozen) {
        for (const fs::path& folder : folders) {
            writeCgroupFile(folder / "cgroup.freeze", frozen ? "1" : "0");
            writeCgroupFile(folder / "freezer.state", frozen ? "FROZEN" : "THAWED");
        }
    };
    for (;;) {
        // A cgroup v1 freezer holds back even SIGKILL, so the cage thaws before the killed can go.
        freeze(true);
        bool listed = false;
        for (const fs::path& folder : folders)
            for (const fs::path& cgroup : subtree(folder))
                listed = killMembers(cgroup) || listed;
        freeze(false);
        // A killed process holds its cgroup until its new parent has reaped it.
        if (!listed)
            for (const fs::path& folder : folders)
                for (const fs::path& cgroup : subtree(folder))
                    ::rmdir(cgroup.c_str());
        if (std::none_of(folders.begin(), folders.end(),
                         [&](const fs::path& folder) { return fs::exists(folder, error); }))
            return true;
        if (ProcessTree::Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void GuestCageLeftovers::endLeft(ProcessTree::Clock::time_point deadline) {
    const std::vector<fs::path> own = ownCgroups();
    if (own.empty() || !pidsCgroupOf(::getpid()))
        return;
    endCagesIn(own, deadline);
    if (!ownerOf(own.front().filename().string(), scopeSuffix))
        return;
    std::error_code error;
    for (fs::directory_iterator it(own.front().parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const fs::path scope = it->path().filename();
        if (it->path() == own.front() || !ownerOf(scope.string(), scopeSuffix))
            continue;
        std::vector<fs::path> beside;
        for (const fs::path& folder : own)
            beside.push_back(folder.parent_path() / scope);
        endCagesIn(beside, deadline);
    }
}

}  // namespace pelko::platform
