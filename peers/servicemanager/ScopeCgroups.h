#pragma once
// A scope's cgroups as the stand-in makes them: one folder of the scope's name below the stand-in's
// own cgroup in each hierarchy it bounds with (pids, cpu, memory, freezer on cgroup v1; the one
// v2 folder elsewhere), its bounds written, handed down to a user, the processes moved in.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::servicemanager {

struct ScopeRequest {
    std::string unit;
    std::vector<pid_t> pids;
    bool delegate = false;
    std::optional<std::uint64_t> tasksMax;
    std::optional<std::uint64_t> cpuQuotaPerSecond;  // microseconds of CPU per second
    std::optional<std::uint64_t> memoryMax;
    std::optional<std::uint64_t> memorySwapMax;
    // Without, the scope is made in no hierarchy of the cpu controller's own (cgroup v1), as by a
    // manager that has no cpu controller to hand down.
    bool cpuController = true;
};

// The folders a scope of this name has (or would have), one per hierarchy (not the cpu
// controller's own without `cpuController`).
std::vector<std::filesystem::path> scopeFolders(const std::string& unit, bool cpuController = true);

// Makes the scope for a user; empty once done, else what failed.
std::string makeScope(const ScopeRequest& request, uid_t user, gid_t group);

}  // namespace pelko::servicemanager
