#pragma once
// A transient scope of the user's service manager (over the session bus), holding a process and
// handed down to the user: how a user who may make no cgroup of their own, as on a usual desktop
// run by systemd with cgroup v2, still bounds what a process starts, as desktop programs confine
// theirs.

#include "platform/virt/GuestBounds.h"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace pelko::platform {

class UserServiceScope {
public:
    UserServiceScope() = delete;

    // The tasks a scope holds beside its guest's: the warden's own.
    static constexpr int wardenTasks = 1;

    // Asks the service manager on the session bus (DBUS_SESSION_BUS_ADDRESS) for the scope `unit`
    // (a name ending ".scope") holding `pid`, delegated to the user, with at most the bounds' tasks
    // (and the warden's), CPUs and memory (swap none), and waits for its job to be done, at most
    // `timeout`. The bus is spoken from a child process, so the caller stays single-threaded.
    // Empty once the scope holds the process, else why not, as the end of a sentence.
    static std::string start(const std::string& unit, pid_t pid, const GuestBounds& bounds,
                             std::chrono::milliseconds timeout);
};

}  // namespace pelko::platform
