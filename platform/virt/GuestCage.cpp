// The cage is found from what the kernel says of the calling process: its cgroup in each hierarchy
// that has one of the controllers the cage uses (/proc/self/cgroup) and where that hierarchy is
// mounted (/proc/self/mountinfo). Which bound a folder takes is read from the files the kernel
// gives it, the same code for cgroup v1 and v2. Whether a cage is left over is told by its shape
// and its warden's leaf, and it is ended by GuestCageLeftovers, whoever ends it.
#include "platform/virt/GuestCage.h"

#include "platform/virt/GuestCageLeftovers.h"
#include "platform/virt/ProcessCgroup.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pelko::platform {

namespace {

// How long a start waits for the cages of ended wardens to end.
constexpr std::chrono::seconds leftCagesEndTime{5};
// How often a start makes its cage anew when the one it made went meanwhile (a start beside it
// that read it empty before the warden was in it removed it).
constexpr int makeAttempts = 3;
const std::string guestLeaf(GuestCageLeftovers::guestLeaf);
const std::string programsLeaf(GuestCageLeftovers::programsLeaf);
const std::string wardenLeaf(GuestCageLeftovers::wardenLeaf);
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
// for it) moves itself into the leaf `beside` first. False when the pids controller cannot be
// handed down.
bool handDownControllers(const fs::path& parent, const fs::path& beside) {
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
            if (listed == std::vector<pid_t>{::getpid()} &&
                (::mkdir(beside.c_str(), 0755) == 0 || errno == EEXIST) &&
                writeCgroupFile(beside / "cgroup.procs", "0"))
                handed = writeCgroupFile(parent / "cgroup.subtree_control", std::string("+") + controller);
        }
        pids = pids || (handed && std::string_view(controller) == "pids");
    }
    return pids;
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
    // Before the warden moves into a leaf of its own: the cages are beside it. One that cannot be
    // ended holds up no start beyond this deadline, and every start says so.
    for (const std::string& unended :
         GuestCageLeftovers::endLeft(ProcessTree::Clock::now() + leftCagesEndTime))
        std::fprintf(stderr, "pelkovm-guest: %s.\n", unended.c_str());
    const Cgroups own = cgroupsOf(::getpid());
    if (own.folders.empty())
        return std::nullopt;
    for (int attempt = 0; attempt < makeAttempts; ++attempt) {
        const std::string name = GuestCageLeftovers::newCageName();
        const std::string beside =
            std::string(GuestCageLeftovers::besidePrefix) + name.substr(GuestCageLeftovers::prefix.size());
        if (own.unified && !handDownControllers(own.folders.front(), own.folders.front() / beside))
            return std::nullopt;
        std::vector<fs::path> folders;
        for (const fs::path& parent : own.folders)
            folders.push_back(parent / name);
        if (auto cage = build(std::move(folders), own.unified, bounds))
            return cage;
    }
    return std::nullopt;
}

// The warden is in its leaf before the other leaves are made, and stays there until it ends the
// cage: a cage of the whole shape whose warden's leaf is empty is left over (GuestCageLeftovers).
std::optional<GuestCage> GuestCage::build(std::vector<fs::path> folders, bool unified,
                                          const GuestBounds& bounds) {
    const auto giveUp = [&]() -> std::optional<GuestCage> {
        GuestCageLeftovers::end(folders, ProcessTree::Clock::now() + leftCagesEndTime);
        return std::nullopt;
    };
    const fs::path& tasks = folders.front();
    if (::mkdir(tasks.c_str(), 0755) != 0)
        return std::nullopt;
    if (::mkdir((tasks / wardenLeaf).c_str(), 0755) != 0 ||
        !writeCgroupFile(tasks / wardenLeaf / "cgroup.procs", "0"))
        return giveUp();
    for (const fs::path& folder : folders)
        if (folder != tasks && ::mkdir(folder.c_str(), 0755) != 0)
            return giveUp();
    if (unified)
        for (const char* controller : {"+pids", "+cpu", "+memory"})
            writeCgroupFile(tasks / "cgroup.subtree_control", controller);
    for (const fs::path& folder : folders)
        if (::mkdir((folder / guestLeaf).c_str(), 0755) != 0 ||
            ::mkdir((folder / programsLeaf).c_str(), 0755) != 0)
            return giveUp();
    if (GuestCageLeftovers::judge(tasks) != GuestCageLeftovers::Verdict::kept ||
        cgroupsOf(::getpid()).folders.front() != tasks / wardenLeaf)
        return giveUp();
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
            !GuestCageLeftovers::isCageName(leaf.parent_path().filename().string()))
            return std::nullopt;
        folders.push_back(leaf.parent_path());
    }
    if (folders.empty())
        return std::nullopt;
    return GuestCage(std::move(folders));
}

bool GuestCage::enter(pid_t process, std::string& refusal) const {
    const std::string who = std::to_string(process);
    for (const fs::path& folder : m_folders)
        if (!writeCgroupFile(folder / guestLeaf / "cgroup.procs", who)) {
            refusal = "'" + (folder / guestLeaf).string() + "': " + std::strerror(errno);
            return false;
        }
    // As a VM's own kernel never ends itself for its programs' sake. Only a process with
    // CAP_SYS_RESOURCE may lower another's; elsewhere its programs raise theirs (enterAsProgram).
    writeCgroupFile("/proc/" + who + "/oom_score_adj", "-1000");
    return true;
}

bool GuestCage::leave(pid_t process) const {
    return GuestCageLeftovers::leave(m_folders, process);
}

bool GuestCage::end(ProcessTree::Clock::time_point deadline) const {
    return GuestCageLeftovers::end(m_folders, deadline);
}

void GuestCage::thawPrograms() const {
    for (const fs::path& folder : m_folders)
        GuestCageLeftovers::thaw(folder / programsLeaf);
}

void GuestCage::thawAllButPrograms() const {
    GuestCageLeftovers::thawAllButPrograms(m_folders);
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
