#pragma once
// What a scope the user's service manager reports made holds for the calling process, read back
// from the kernel: the manager's word alone bounds nothing.

#include "platform/virt/GuestBounds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::platform {

class ScopeReadBack {
public:
    ScopeReadBack() = delete;

    // One bound asked of the scope, as read back.
    struct Bound {
        // What it bounds, as a person reads it: "number of processes", "CPUs", "memory".
        std::string name;
        // Whether the calling process is in the scope in the hierarchy of the bound's controller.
        bool entered = false;
        // Empty when the bound holds, else what differs, as the end of a sentence.
        std::string differs;
    };

    // Whether the calling process is in the scope `unit` (its cgroup in the hierarchy of each
    // bound, as /proc/self/cgroup names it, ends in the unit's name) and the bounds read there are
    // those asked: `tasks`, and the bounds' CPUs and memory (swap none) where they are set; one
    // Bound for each bound asked, the tasks first.
    static std::vector<Bound> read(const std::string& unit, const GuestBounds& bounds, std::uint64_t tasks);
};

}  // namespace pelko::platform
