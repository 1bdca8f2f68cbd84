#pragma once
// A transient scope of the user's service manager (over the session bus), holding the calling
// process and handed down to the user: how a user who may make no cgroup of their own, as on a
// usual desktop run by systemd with cgroup v2, still bounds what a process starts, as desktop
// programs confine theirs.

#include "platform/virt/GuestBounds.h"
#include "platform/virt/ScopeReadBack.h"

#include <chrono>
#include <string>
#include <vector>

namespace pelko::platform {

class UserServiceScope {
public:
    UserServiceScope() = delete;

    // The tasks a scope holds beside its guest's: the warden's own.
    static constexpr int wardenTasks = 1;

    struct Outcome {
        // Why the manager did not report the scope made, as the end of a sentence; empty once it did.
        std::string failure;
        // Once it did, each bound asked as the calling process reads it back (ScopeReadBack).
        std::vector<ScopeReadBack::Bound> bounds;
    };

    // Asks the service manager on the session bus (DBUS_SESSION_BUS_ADDRESS) for the scope `unit`
    // (a name ending ".scope") holding the calling process, delegated to the user, with at most the
    // bounds' tasks (and the warden's), CPUs and memory (swap none), and waits for its job to be
    // done. Connecting, asking and waiting take at most `timeout` together; then the attempt is
    // dropped. The process is named to the manager as the sender of the request, so the manager
    // takes it by the number it sees, whatever PID namespace the caller is in. No thread or process
    // is made. The manager's word alone bounds nothing: what holds is read back.
    static Outcome start(const std::string& unit, const GuestBounds& bounds, std::chrono::seconds timeout);
};

}  // namespace pelko::platform
