// The warden's own cgroup is tried first: it needs no one's help and no bus. A scope is trusted
// bound by bound, as each reads back: where the warden is in it, its cage is made there, whose own
// bounds then hold whatever the scope's read.
#include "platform/virt/GuestConfinement.h"

#include "platform/virt/GuestCageLeftovers.h"
#include "platform/virt/ProcessCgroup.h"
#include "platform/virt/UserServiceScope.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace pelko::platform {

namespace {

// How long the user's service manager may take to make a scope.
constexpr std::chrono::seconds scopeTime{5};

std::string whyNoCageOfItsOwn() {
    const auto own = pidsCgroupOf(::getpid());
    if (!own)
        return "this computer has no cgroups that count processes";
    return "this user may not make a cgroup below '" + own->string() + "'";
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& words) {
    std::string list;
    for (std::size_t i = 0; i < words.size(); ++i)
        list += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
    return list;
}

// What a bound left open lets the VM do, as a person reads it.
std::string leftOpen(const std::string& bound) {
    if (bound == "CPUs")
        return "use all of your cores";
    if (bound == "memory")
        return "use all of your memory";
    return "start any number of processes";
}

// What would bound the VM. Root would, but bounds keep a root guest's programs from nothing else
// on this computer: that is said with it, and root is not offered to a warden that already is.
std::string whatWouldBound() {
    if (::geteuid() == 0)
        return "A desktop session whose service manager answers on the session bus would bound it.";
    return "A desktop session whose service manager answers on the session bus would bound it; running it "
           "as root would too, but then the guest's programs are root on this computer.";
}

// `own`: why the warden may make no cage of its own, read before it is in any scope.
void sayUnbounded(const std::string& own, const std::string& why) {
    std::fprintf(
        stderr,
        "pelkovm-guest: this VM runs unbounded, so it may use all of your cores and memory and start "
        "as many processes as you may. %s Here %s, and %s.\n",
        whatWouldBound().c_str(), own.c_str(), why.c_str());
}

// The scope bounds some of what was asked and no cage could be made in it: which hold, which do
// not and why, and what that leaves open.
void sayPartlyBounded(const std::string& unit, const std::vector<ScopeReadBack::Bound>& bounds) {
    std::vector<std::string> holding, open, openings, reasons;
    for (const ScopeReadBack::Bound& bound : bounds) {
        if (bound.differs.empty()) {
            holding.push_back("its " + bound.name);
            continue;
        }
        open.push_back("its " + bound.name);
        openings.push_back(leftOpen(bound.name));
        reasons.push_back(bound.differs);
    }
    std::string why = reasons.front();
    for (std::size_t i = 1; i < reasons.size(); ++i)
        why += "; " + reasons[i];
    std::fprintf(stderr,
                 "pelkovm-guest: the guest is bounded by the scope '%s' of the user's service manager alone, "
                 "without a cage: the scope bounds %s but not %s, so this VM may %s: %s.\n",
                 unit.c_str(), listed(holding).c_str(), listed(open).c_str(), listed(openings).c_str(),
                 why.c_str());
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
    const UserServiceScope::Outcome scope = UserServiceScope::start(unit, bounds, scopeTime);
    if (!scope.failure.empty()) {
        sayUnbounded(own, scope.failure);
        return std::nullopt;
    }
    const auto holds = [](const ScopeReadBack::Bound& bound) { return bound.differs.empty(); };
    // The tasks' bound comes first: its hierarchy is the one a cage is made in.
    if (scope.bounds.front().entered)
        if (auto cage = GuestCage::make(bounds))
            return cage;
    if (std::ranges::none_of(scope.bounds, holds)) {
        sayUnbounded(own, scope.bounds.front().differs);
        return std::nullopt;
    }
    if (std::ranges::all_of(scope.bounds, holds))
        // The scope bounds the warden and all below it, but ends nothing by itself.
        std::fprintf(stderr,
                     "pelkovm-guest: the guest is bounded by the scope '%s' of the user's service manager "
                     "alone, without a cage: %s there either.\n",
                     unit.c_str(), whyNoCageOfItsOwn().c_str());
    else
        sayPartlyBounded(unit, scope.bounds);
    return std::nullopt;
}

}  // namespace pelko::platform
