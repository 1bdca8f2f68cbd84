#pragma once
// A transient scope of the user's service manager (over the session bus), holding the calling
// process and handed down to the user: how a user who may make no cgroup of their own, as on a
// usual desktop run by systemd with cgroup v2, still bounds what a process starts, as desktop
// programs confine theirs.

#include "platform/virt/GuestBounds.h"

#include <chrono>
#include <string>

namespace pelko::platform {

class UserServiceScope {
public:
    UserServiceScope() = delete;

    // The tasks a scope holds beside its guest's: the warden's own.
    static constexpr int wardenTasks = 1;

    // Asks the service manager on the session bus (DBUS_SESSION_BUS_ADDRESS) for the scope `unit`
    // (a name ending ".scope") holding the calling process, delegated to the user, with at most the
    // bounds' tasks (and the warden's), CPUs and memory (swap none), and waits for its job to be
    // done. Connecting, asking and waiting take at most `timeout` together; then the attempt is
    // dropped. The process is named to the manager as the sender of the request, so the manager
    // takes it by the number it sees, whatever PID namespace the caller is in. No thread or process
    // is made. Empty once the process reads back that it is in the scope with the bounds asked,
    // else why not, as the end of a sentence.
    static std::string start(const std::string& unit, const GuestBounds& bounds,
                             std::chrono::seconds timeout);
};

}  // namespace pelko::platform
