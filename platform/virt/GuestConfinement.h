#pragma once
// Where a warden's guest is bounded: in a cage the warden makes itself where the host lets it (root
// on a cgroup v1 host, a delegated cgroup v2 subtree), else in one below a scope the user's service
// manager hands the warden (UserServiceScope), else nowhere, which the start's log says with why.

#include "platform/virt/GuestBounds.h"
#include "platform/virt/GuestCage.h"

#include <optional>

namespace pelko::platform {

class GuestConfinement {
public:
    GuestConfinement() = delete;

    // The scope's name for the calling process: "pelkovm-guest-<id>.scope", the id drawn at random
    // once for the process.
    static std::string scopeName();

    // The guest's cage for the calling process (the warden). Where there is none it writes
    // "pelkovm-guest: the guest runs unbounded: …", what that leaves open, what would bound the
    // guest and why it is not, on standard error, which the machine's process shows as its own (or
    // that the scope alone bounds it, should the scope let it make no cage).
    static std::optional<GuestCage> make(const GuestBounds& bounds);
};

}  // namespace pelko::platform
