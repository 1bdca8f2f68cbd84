#pragma once
// What a scope the user's service manager reports made holds for the calling process, read back
// from the kernel: the manager's word alone bounds nothing.

#include "platform/virt/GuestBounds.h"

#include <cstdint>
#include <string>

namespace pelko::platform {

class ScopeReadBack {
public:
    ScopeReadBack() = delete;

    // Whether the calling process is in the scope `unit` (its cgroup in the hierarchy of each
    // bound, as /proc/self/cgroup names it, ends in the unit's name) and the bounds read there are
    // those asked: `tasks`, and the bounds' CPUs and memory (swap none) where they are set. Empty
    // when so, else what differs, as the end of a sentence.
    static std::string check(const std::string& unit, const GuestBounds& bounds, std::uint64_t tasks);
};

}  // namespace pelko::platform
