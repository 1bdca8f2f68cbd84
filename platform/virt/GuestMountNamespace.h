#pragma once
// A mount namespace of the guest's own, where the host lets the warden make one (as root): the
// guest and its programs get a /dev/shm of their own, bounded by the VM's memory, and whatever a
// program mounts stays within the guest; all of it goes when the guest's last process has ended.
// Elsewhere the guest shares the host's mounts, and memory-backed files it makes outlive it.

#include <cstdint>
#include <optional>
#include <string>

namespace pelko::platform {

class GuestMountNamespace {
public:
    GuestMountNamespace() = delete;

    // Moves the calling process, the guest's before its exec, into a new mount namespace whose
    // mounts take the host's changes but never hand theirs back, with a new /dev/shm of at most
    // `memoryBytes` (0: tmpfs's own default) in place of the host's, nothing of which stays below.
    // A sentence when the namespace was made but is not the guest's alone; nothing when it is, or
    // when the host lets no namespace be made.
    static std::optional<std::string> enter(std::uint64_t memoryBytes);
};

}  // namespace pelko::platform
