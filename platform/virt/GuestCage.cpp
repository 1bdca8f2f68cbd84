// The cage is found from what the kernel says of the calling process: its cgroup in each hierarchy
// that has one of the controllers the cage uses (/proc/self/cgroup) and where that hierarchy is
// mounted (/proc/self/mountinfo). Which bound a folder takes is read from the files the kernel
// gives it, the same code for cgroup v1 and v2. Its name carries the warden's number and start, so
// a cage whose warden and keeper were both killed is known as left over (GuestCageLeftovers).
#include "platform/virt/GuestCage.h"

#include "platform/virt/GuestCageLeftovers.h"
#include "platform/virt/ProcessCgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

constexpr std::string_view cagePrefix = GuestCageLeftovers::prefix;
// How long a start waits for the cages of ended wardens to end.
constexpr std::chrono::seconds leftCagesEndTime{5};
// On cgroup v2, where the warden was the only process of its cgroup, the leaf it moved itself
// into so that its cgroup may hand the memory controller down to the cage.
constexpr std::string_view wardenPrefix = "pelkovm-warden-";
constexpr const char* guestLeaf = "guest";
constexpr const char* programsLeaf = "programs";
// The controllers a cage is made for; the first is the one without which there is no cage.
constexpr std::string_view controllers[] = {"pids", "cpu", "memory", "freezer"};
// The quota's period: within one, the cage may run on every core of the host until its quota is
// spent; a short one keeps those bursts short, so that a busy guest delays others' wake-ups by
// milliseconds, not tens of them, as a VM's CPUs, never more at once than it has, would.
constexpr long cpuPeriodMicroseconds = 10'000;

bool hasFile(const fs::path& file) {
    return ::access(file.c_str(), F_OK) == 0;
}

// The number after `key` on a line of a flat keyed file ("oom_kill 3").
std::optional<std::uint64_t> keyedValue(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    for (std::string name, value; in >> name >> value;)
        if (name == key) {
            std::uint64_t number = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), number).ec == std::errc())
                return number;
        }
    return std::nullopt;
}

struct Cgroups {
    // One folder for each hierarchy, the pids controller's first.
    std::vector<fs::path> folders;
    bool unified = false;
};

// The process's cgroups: on a cgroup v1 host with the pids controller, its folder in each hierarchy
// of a controller the cage uses; else its folder in the v2 hierarchy (whether that has the
// controllers shows in the cage made below it).
Cgroups cgroupsOf(pid_t pid) {
    const CgroupMembership membership = cgroupMembershipOf(pid);
    Cgroups own;
    const auto listed = [&](std::string_view controller) {
        return std::ranges::any_of(membership.v1,
                                   [&](const auto& each) { return listsWord(each.first, controller); });
    };
    if (listed(controllers[0])) {
        for (const std::string_view controller : controllers) {
            if (!listed(controller))
                continue;
            const auto folder = membership.v1Folder(controller);
            // Without the pids hierarchy there is no cage.
            if (!folder && own.folders.empty())
                return own;
            if (folder && std::ranges::find(own.folders, *folder) == own.folders.end())
                own.folders.push_back(*folder);
        }
        return own;
    }
    if (const auto folder = membership.v2Folder())
        own = {{*folder}, true};
    return own;
}

// On cgroup v2 the cage's parent hands the controllers down to it, which the memory controller
// allows only in a cgroup without processes of its own: a warden alone in its cgroup (a scope made
// for it) moves itself into a leaf first. False when the pids controller cannot be handed down.
bool handDownControllers(const fs::path& parent) {
    std::ifstream available(parent / "cgroup.controllers");
    std::set<std::string> offered;
    for (std::string each; available >> each;)
        offered.insert(each);
    bool pids = false;
    for (const char* controller : {"pids", "cpu", "memory"}) {
        if (!offered.contains(controller))
            continue;
        bool handed = writeCgroupFile(parent / "cgroup.subtree_control", std::string("+") + controller);
        if (!handed && errno == EBUSY) {
            std::ifstream members(parent / "cgroup.procs");
            std::vector<pid_t> listed;
            for (pid_t pid; members >> pid;)
                listed.push_back(pid);
            const fs::path leaf = parent / (std::string(wardenPrefix) + std::to_string(::getpid()));
            if (listed == std::vector<pid_t>{::getpid()} &&
                (::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST) &&
                writeCgroupFile(leaf / "cgroup.procs", "0"))
                handed = writeCgroupFile(parent / "cgroup.subtree_control", std::string("+") + controller);
        }
        pids = pids || (handed && std::string_view(controller) == "pids");
    }
    return pids;
}

// The processes in the cage and its leaves in each hierarchy, as they list them (the caller not
// among them).
std::set<pid_t> members(const std::vector<fs::path>& cage) {
    std::set<pid_t> found;
    const pid_t self = ::getpid();
    for (const fs::path& folder : cage)
        for (const fs::path& listing : {folder, folder / guestLeaf, folder / programsLeaf}) {
            std::ifstream listed(listing / "cgroup.procs");
            for (pid_t pid; listed >> pid;)
                if (pid != self)
                    found.insert(pid);
        }
    return found;
}

// Kills each listed process through a pidfd: a number read before it was held may have gone to a
// process outside the cage meanwhile, so only what the cage still lists once held is killed.
void killEach(const std::vector<fs::path>& cage, const std::set<pid_t>& listed) {
    std::vector<std::pair<pid_t, UniqueFd>> held;
    for (const pid_t pid : listed)
        if (UniqueFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0))); pidfd)
            held.emplace_back(pid, std::move(pidfd));
    const std::set<pid_t> still = members(cage);
    for (const auto& [pid, pidfd] : held)
        if (still.contains(pid))
            ProcessTree::signal(pidfd, SIGKILL);
}

// Removes a cage's leaves and then the cage; an occupied cgroup refuses to go.
bool removeCage(const fs::path& cage) {
    ::rmdir((cage / guestLeaf).c_str());
    ::rmdir((cage / programsLeaf).c_str());
    return ::rmdir(cage.c_str()) == 0 || errno == ENOENT;
}

// Removes the cages of wardens that have ended and left them empty, and the leaves such wardens
// moved themselves into.
void removeLeftCages(const fs::path& parent) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool cage = name.starts_with(cagePrefix);
        if (!cage && !name.starts_with(wardenPrefix))
            continue;
        pid_t warden = 0;
        const char* digits = name.data() + (cage ? cagePrefix.size() : wardenPrefix.size());
        const auto parsed = std::from_chars(digits, name.data() + name.size(), warden);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size())
            continue;
        if (::kill(warden, 0) != 0 && errno == ESRCH)
            cage ? removeCage(it->path()) : ::rmdir(it->path().c_str());
    }
}

// The bounds of each controller, written where the folder has its files: false when it has none
// or the kernel refused them.
bool boundTasks(const fs::path& cage, int tasks) {
    return hasFile(cage / "pids.max") && writeCgroupFile(cage / "pids.max", std::to_string(tasks)) &&
           writeCgroupFile(cage / programsLeaf / "pids.max",
                           std::to_string(std::max(1, tasks - GuestCage::guestTasks)));
}

bool boundCpus(const fs::path& cage, int cpus) {
    const long quota = long(cpus) * cpuPeriodMicroseconds;
    if (hasFile(cage / "cpu.max"))
        return writeCgroupFile(cage / "cpu.max",
                               std::to_string(quota) + " " + std::to_string(cpuPeriodMicroseconds));
    return hasFile(cage / "cpu.cfs_quota_us") &&
           writeCgroupFile(cage / "cpu.cfs_period_us", std::to_string(cpuPeriodMicroseconds)) &&
           writeCgroupFile(cage / "cpu.cfs_quota_us", std::to_string(quota));
}

// Memory and swap together stay within the bound: on v1 through the memory+swap limit where the
// host counts swap, on v2 by no swap at all.
bool boundMemory(const fs::path& cage, std::uint64_t bytes) {
    const fs::path programs = cage / programsLeaf;
    const std::string all = std::to_string(bytes);
    const std::string theirs = std::to_string(bytes - GuestCage::guestMemory(bytes));
    if (hasFile(cage / "memory.max"))
        return writeCgroupFile(cage / "memory.max", all) &&
               writeCgroupFile(programs / "memory.max", theirs) &&
               (!hasFile(cage / "memory.swap.max") || writeCgroupFile(cage / "memory.swap.max", "0")) &&
               writeCgroupFile(cage / guestLeaf / "memory.low",
                               std::to_string(GuestCage::guestMemory(bytes)));
    if (!hasFile(cage / "memory.limit_in_bytes"))
        return false;
    const bool swapCounted = hasFile(cage / "memory.memsw.limit_in_bytes");
    return writeCgroupFile(cage / "memory.limit_in_bytes", all) &&
           (!swapCounted || writeCgroupFile(cage / "memory.memsw.limit_in_bytes", all)) &&
           writeCgroupFile(programs / "memory.limit_in_bytes", theirs) &&
           (!swapCounted || writeCgroupFile(programs / "memory.memsw.limit_in_bytes", theirs));
}

// The programs' leaf in the hierarchy of the memory controller.
std::optional<fs::path> programsMemory(const std::vector<fs::path>& cage) {
    for (const fs::path& folder : cage)
        if (hasFile(folder / programsLeaf / "memory.events") ||
            hasFile(folder / programsLeaf / "memory.oom_control"))
            return folder / programsLeaf;
    return std::nullopt;
}

}  // namespace

std::uint64_t GuestCage::guestMemory(std::uint64_t memoryBytes) {
    return std::min<std::uint64_t>(memoryBytes / 4, 256ull << 20);
}

std::optional<GuestCage> GuestCage::make(const GuestBounds& bounds) {
    // Before the warden moves into a leaf of its own: the cages are beside it.
    GuestCageLeftovers::endLeft(ProcessTree::Clock::now() + leftCagesEndTime);
    const Cgroups own = cgroupsOf(::getpid());
    if (own.folders.empty() || (own.unified && !handDownControllers(own.folders.front())))
        return std::nullopt;
    const std::string name = GuestCageLeftovers::cageName(::getpid());
    std::vector<fs::path> folders;
    const auto giveUp = [&] {
        for (const fs::path& folder : folders)
            removeCage(folder);
        return std::nullopt;
    };
    for (const fs::path& parent : own.folders) {
        removeLeftCages(parent);
        const fs::path folder = parent / name;
        // One left by an earlier process of this number is no one's now.
        if (::mkdir(folder.c_str(), 0755) != 0 &&
            (errno != EEXIST || !removeCage(folder) || ::mkdir(folder.c_str(), 0755) != 0))
            return giveUp();
        folders.push_back(folder);
        if (own.unified)
            for (const char* controller : {"+pids", "+cpu", "+memory"})
                writeCgroupFile(folder / "cgroup.subtree_control", controller);
        if (::mkdir((folder / guestLeaf).c_str(), 0755) != 0 ||
            ::mkdir((folder / programsLeaf).c_str(), 0755) != 0)
            return giveUp();
    }
    GuestCage cage(std::move(folders));
    if (!boundTasks(cage.folder(), bounds.tasks))
        return giveUp();
    const auto anyFolder = [&](auto bound) { return std::ranges::any_of(cage.m_folders, bound); };
    if (bounds.cpus > 0 && !anyFolder([&](const fs::path& folder) { return boundCpus(folder, bounds.cpus); }))
        cage.m_unbounded.push_back("CPUs");
    if (bounds.memoryBytes > 0 &&
        !anyFolder([&](const fs::path& folder) { return boundMemory(folder, bounds.memoryBytes); }))
        cage.m_unbounded.push_back("memory");
    return cage;
}

std::optional<GuestCage> GuestCage::ofThisProcess() {
    return ofProcess(::getpid());
}

std::optional<GuestCage> GuestCage::ofProcess(pid_t pid) {
    const Cgroups own = cgroupsOf(pid);
    std::vector<fs::path> folders;
    for (const fs::path& leaf : own.folders) {
        const std::string name = leaf.filename().string();
        if ((name != guestLeaf && name != programsLeaf) ||
            !leaf.parent_path().filename().string().starts_with(cagePrefix))
            return std::nullopt;
        folders.push_back(leaf.parent_path());
    }
    if (folders.empty())
        return std::nullopt;
    return GuestCage(std::move(folders));
}

bool GuestCage::enter() const {
    bool entered = true;
    for (const fs::path& folder : m_folders)
        entered = writeCgroupFile(folder / guestLeaf / "cgroup.procs", "0") && entered;
    // As a VM's own kernel never ends itself for its programs' sake. Only a process with
    // CAP_SYS_RESOURCE may lower its own; elsewhere its programs raise theirs (enterAsProgram).
    writeCgroupFile("/proc/self/oom_score_adj", "-1000");
    return entered;
}

bool GuestCage::leave() const {
    bool left = true;
    for (const fs::path& folder : m_folders) {
        const fs::path parent = folder.parent_path();
        // A v2 parent that hands the memory controller down takes no process: the warden's leaf does.
        const std::string warden =
            std::string(wardenPrefix) + folder.filename().string().substr(cagePrefix.size());
        left = (writeCgroupFile(parent / "cgroup.procs", "0") ||
                writeCgroupFile(parent / warden / "cgroup.procs", "0")) &&
               left;
    }
    return left;
}

bool GuestCage::end(ProcessTree::Clock::time_point deadline) const {
    // From here on no fork in the cage succeeds, so each listing holds all that is left.
    writeCgroupFile(folder() / "pids.max", "0");
    // Where the kernel ends a cgroup at once (cgroup v2), it is asked to.
    const bool endedAtOnce = writeCgroupFile(folder() / "cgroup.kill", "1");
    // Where there is a freezer (cgroup v1), nothing in the cage runs while it is ended, so none
    // of its processes moves itself out meanwhile; the killed end once thawed.
    const auto freezer =
        std::ranges::find_if(m_folders, [](const fs::path& f) { return hasFile(f / "freezer.state"); });
    const bool frozen =
        !endedAtOnce && freezer != m_folders.end() && writeCgroupFile(*freezer / "freezer.state", "FROZEN");
    if (frozen) {
        const auto settled = std::min(deadline, ProcessTree::Clock::now() + std::chrono::milliseconds(200));
        for (std::string state; ProcessTree::Clock::now() < settled;) {
            std::ifstream(*freezer / "freezer.state") >> state;
            if (state == "FROZEN")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool thawed = !frozen;
    for (std::set<pid_t> listed; !(listed = members(m_folders)).empty();) {
        if (!endedAtOnce)
            killEach(m_folders, listed);
        if (!thawed)
            thawed = writeCgroupFile(*freezer / "freezer.state", "THAWED");
        if (ProcessTree::Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!thawed)
        writeCgroupFile(*freezer / "freezer.state", "THAWED");
    for (const fs::path& folder : m_folders)
        removeCage(folder);
    return true;
}

std::vector<UniqueFd> GuestCage::openProgramsLeaf() const {
    std::vector<UniqueFd> leaf;
    for (const fs::path& folder : m_folders)
        if (UniqueFd procs(::open((folder / programsLeaf / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
            procs)
            leaf.push_back(std::move(procs));
    return leaf;
}

bool GuestCage::enterProgramsLeaf(const std::vector<UniqueFd>& leaf) noexcept {
    bool entered = true;
    for (const UniqueFd& procs : leaf)
        entered = ::write(procs.get(), "0", 1) == 1 && entered;
    return entered;
}

std::optional<std::uint64_t> GuestCage::programsEndedForMemory() const {
    const auto leaf = programsMemory(m_folders);
    if (!leaf)
        return std::nullopt;
    return keyedValue(
        hasFile(*leaf / "memory.events") ? *leaf / "memory.events" : *leaf / "memory.oom_control",
        "oom_kill");
}

UniqueFd GuestCage::outOfMemoryNotice() const {
    const auto leaf = programsMemory(m_folders);
    if (!leaf)
        return {};
    // v2 tells of each change of memory.events to a watch on it.
    if (hasFile(*leaf / "memory.events")) {
        UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!watch || ::inotify_add_watch(watch.get(), (*leaf / "memory.events").c_str(), IN_MODIFY) < 0)
            return {};
        return watch;
    }
    // v1 signals an eventfd registered for memory.oom_control.
    UniqueFd notice(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const UniqueFd control(::open((*leaf / "memory.oom_control").c_str(), O_RDONLY | O_CLOEXEC));
    if (!notice || !control ||
        !writeCgroupFile(*leaf / "cgroup.event_control",
                         std::to_string(notice.get()) + " " + std::to_string(control.get())))
        return {};
    return notice;
}

void GuestCage::drainOutOfMemoryNotice(int notice) {
    char sink[4096];
    while (::read(notice, sink, sizeof(sink)) > 0) {
    }
}

}  // namespace pelko::platform
