// Each bound goes to the file its hierarchy has: cgroup v1 names (pids.max, cpu.cfs_quota_us,
// memory.limit_in_bytes, memory.memsw.limit_in_bytes) or v2 ones (cpu.max, memory.max,
// memory.swap.max).
#include "peers/servicemanager/ScopeCgroups.h"

#include "platform/virt/ProcessCgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace pelko::servicemanager {

namespace {

// In microseconds, the unit of cpu.cfs_period_us and cpu.max.
constexpr std::uint64_t cpuPeriod = 100'000;

// Writes the first of the files the folder has; an error when it has none or refuses.
std::string writeBound(const fs::path& folder, std::initializer_list<const char*> files,
                       const std::string& value) {
    // The order of the names is their preference: the first that exists takes the value, and the
    // rest are not tried.
    for (const char* file : files) {
        std::error_code error;
        if (!fs::exists(folder / file, error))
            continue;
        if (!platform::writeCgroupFile(folder / file, value))
            return "'" + (folder / file).string() + "' refused '" + value + "': " + std::strerror(errno);
        return {};
    }
    // Having none of the files counts as success. makeScope offers each bound to every folder, and
    // in cgroup v1 the pids folder, for one, has no CPU or memory files.
    return {};
}

}  // namespace

// Each folder lies below this process's own cgroup. Controllers that share a hierarchy, as all do
// in cgroup v2, lead to the same path, which is kept once; a repeat would make the second mkdir in
// makeScope fail. Controllers without a cgroup are skipped.
std::vector<fs::path> scopeFolders(const std::string& unit, bool cpuController) {
    std::vector<fs::path> folders;
    for (const std::string_view controller : {"pids", "cpu", "memory", "freezer"}) {
        if (controller == "cpu" && !cpuController)
            continue;
        if (const auto own = platform::cgroupOf(::getpid(), controller))
            if (const fs::path folder = *own / unit;
                std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
    }
    return folders;
}

// Returns an empty string on success, otherwise the sentence for the first folder that failed. In
// each folder the bounds come first, then the change of owner, then the processes, so that these
// enter a group whose limits already hold.
std::string makeScope(const ScopeRequest& request, uid_t user, gid_t group) {
    const auto folders = scopeFolders(request.unit, request.cpuController);
    if (folders.empty())
        return "no cgroup hierarchy";
    for (const fs::path& folder : folders) {
        // A folder that already exists is an error too, so a unit name cannot be joined to a scope
        // made earlier.
        if (::mkdir(folder.c_str(), 0755) != 0)
            return "'" + folder.string() + "' cannot be made: " + std::strerror(errno);
        std::string failed;
        if (request.tasksMax && failed.empty())
            failed = writeBound(folder, {"pids.max"}, std::to_string(*request.tasksMax));
        if (request.cpuQuotaPerSecond && failed.empty()) {
            // Scales microseconds of CPU time per second to one period: 1,500,000, or one and a
            // half CPUs, gives 1,500,000 * 100,000 / 1,000,000 = 150,000. The product comes before
            // the division to keep the fraction.
            const std::uint64_t quota = *request.cpuQuotaPerSecond * cpuPeriod / 1'000'000;
            failed = writeBound(folder, {"cpu.cfs_period_us"}, std::to_string(cpuPeriod));
            if (failed.empty())
                failed = writeBound(folder, {"cpu.cfs_quota_us"}, std::to_string(quota));
            if (failed.empty())
                failed =
                    writeBound(folder, {"cpu.max"}, std::to_string(quota) + " " + std::to_string(cpuPeriod));
        }
        // Must be written before the combined bound below: cgroup v1 refuses a memory-and-swap
        // limit that is lower than the memory limit.
        if (request.memoryMax && failed.empty())
            failed = writeBound(folder, {"memory.limit_in_bytes", "memory.max"},
                                std::to_string(*request.memoryMax));
        // cgroup v1 bounds memory and swap together.
        if (request.memorySwapMax && failed.empty())
            failed = request.memoryMax
                         ? writeBound(folder, {"memory.memsw.limit_in_bytes"},
                                      std::to_string(*request.memoryMax + *request.memorySwapMax))
                         : std::string();
        // cgroup v2 counts swap by itself, so here the value goes in unchanged.
        if (request.memorySwapMax && failed.empty())
            failed = writeBound(folder, {"memory.swap.max"}, std::to_string(*request.memorySwapMax));
        // The empty name stands for the folder itself. The others are control files of v1 or v2,
        // and those this hierarchy lacks are skipped.
        if (failed.empty() && request.delegate)
            for (const char* file : {"", "cgroup.procs", "tasks", "cgroup.threads", "cgroup.subtree_control"})
                if (const fs::path path = folder / file;
                    fs::exists(path) && ::chown(path.c_str(), user, group) != 0)
                    failed = "'" + path.string() + "' cannot be handed down: " + std::strerror(errno);
        // Repeated for every folder, since in cgroup v1 a process belongs to one group in each
        // hierarchy. After a failure the remaining processes are left where they are.
        for (const pid_t pid : request.pids)
            if (failed.empty() && !platform::writeCgroupFile(folder / "cgroup.procs", std::to_string(pid)))
                failed = "process " + std::to_string(pid) + " cannot be moved into '" + folder.string() +
                         "': " + std::strerror(errno);
        if (!failed.empty())
            return failed;
    }
    return {};
}

}  // namespace pelko::servicemanager
