#pragma once
// What a VM's guest may take of the host, as a real hypervisor bounds its guest: the CPUs and
// memory its configuration names, and a number of tasks. The guest and everything it starts hold
// them together; the cage that applies them keeps room within them for the guest itself.

#include <cstdint>

namespace pelko::platform {

struct GuestBounds {
    // The most tasks (threads included) the guest and its programs may hold at once: the guest
    // itself needs a few dozen, a desktop's worth of programs a few hundred.
    static constexpr int defaultTasks = 1024;

    // Host cores the guest and its programs may use together (0: not bounded).
    int cpus = 0;
    // Bytes of memory they may hold together (0: not bounded).
    std::uint64_t memoryBytes = 0;
    int tasks = defaultTasks;

    bool operator==(const GuestBounds&) const = default;
};

}  // namespace pelko::platform
