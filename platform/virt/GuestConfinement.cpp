// The warden's own cgroup is tried first: it needs no one's help and no bus.
#include "platform/virt/GuestConfinement.h"

#include "platform/virt/GuestCageLeftovers.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/UserServiceScope.h"

#include <unistd.h>

#include <cstdio>

namespace pelko::platform {

namespace {

// How long the user's service manager may take to make a scope.
constexpr std::chrono::seconds scopeTime{5};

std::string whyNoCageOfItsOwn() {
    const auto own = pidsCgroupOf(::getpid());
    if (!own)
        return "the host has no cgroup hierarchy with the pids controller";
    return "this user may make no cgroup with the pids controller below '" + own->string() + "'";
}

}  // namespace

std::string GuestConfinement::scopeName() {
    static const std::string name = GuestCageLeftovers::newCageName() + ".scope";
    return name;
}

std::optional<GuestCage> GuestConfinement::make(const GuestBounds& bounds) {
    if (auto cage = GuestCage::make(bounds))
        return cage;
    const std::string own = whyNoCageOfItsOwn();
    const std::string unit = scopeName();
    const std::string scope = UserServiceScope::start(unit, bounds, scopeTime);
    if (!scope.empty()) {
        std::fprintf(stderr,
                     "pelkovm-guest: the guest runs unbounded: nothing bounds its CPUs, its memory or its "
                     "number of processes, and a program it starts may outlive the warden should the warden "
                     "be killed. Running it as root, or under a user service manager on the session bus, "
                     "would bound it. Here %s, and %s.\n",
                     own.c_str(), scope.c_str());
        return std::nullopt;
    }
    if (auto cage = GuestCage::make(bounds))
        return cage;
    // The scope bounds the warden and all below it, but ends nothing by itself.
    std::fprintf(stderr,
                 "pelkovm-guest: the guest is bounded by the scope '%s' of the user's service manager alone, "
                 "without a cage: %s there either.\n",
                 unit.c_str(), whyNoCageOfItsOwn().c_str());
    return std::nullopt;
}

}  // namespace pelko::platform
