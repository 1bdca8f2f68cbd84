#pragma once
// Where a warden's guest is bounded: in a cage the warden makes itself where the host lets it (root
// on a cgroup v1 host, a delegated cgroup v2 subtree), else in one below a scope the user's service
// manager hands the warden (UserServiceScope), else nowhere, which the start's log says with why.
// A scope is trusted bound by bound, as each reads back from the kernel.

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

    // The guest's cage for the calling process (the warden), made in the scope wherever the warden
    // is in it, whatever the scope's own bounds read. Where there is none it writes on standard
    // error, which the machine's process shows as its own, "pelkovm-guest: this VM runs unbounded,
    // …": what that means for the person, what would bound the VM and why it is not; or, where the
    // scope alone bounds it, which of its bounds hold and which do not. Never "unbounded" where
    // a bound holds.
    static std::optional<GuestCage> make(const GuestBounds& bounds);
};

}  // namespace pelko::platform
