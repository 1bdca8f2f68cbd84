#pragma once
// The process between a machine and its guest. It starts the guest program below itself, in a
// cage of its own where the host allows one (GuestCage), and is the subreaper of everything the
// guest leaves behind, so that once the guest has ended, however it ended (its stop, a SIGKILL, a
// crash), or once the process that runs the machine has ended, nothing the guest started runs on:
// a program of the guest that left its group and session would otherwise write on into the
// guest's files while the machine reads "stopped". It then ends with the guest's own status, so
// the machine reports the guest's end as it always did.

#include "platform/virt/GuestBounds.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pelko::platform {

class GuestWarden {
public:
    GuestWarden() = delete;

    // How long the warden waits for what it ended to be gone before it ends itself.
    static constexpr std::chrono::seconds endTime{5};

    // The command line that runs `guest` (program first) below a warden of `program`, in a cage
    // bounded by `bounds`; with `reserved`, descriptor 3 is the address's reservation, which the
    // guest is handed too. The warden keeps every descriptor after it to itself until it ends (the
    // disks' locks).
    static std::vector<std::string> arguments(const std::filesystem::path& program,
                                              const std::filesystem::path& runtimeFolder, bool reserved,
                                              const GuestBounds& bounds,
                                              const std::vector<std::string>& guest);

    // The warden's own program: `ward --runtime DIR [--reserved] [--cpus N] [--memory BYTES]
    // [--tasks N] -- PROGRAM ARGUMENTS...` (a bound left out is not bounded, but the tasks). A
    // SIGTERM, SIGINT or SIGHUP, or the end of the process that started it, ends the guest. Ends by
    // the guest's signal, or returns the guest's exit status (2 for a wrong command line).
    static int run(const std::vector<std::string>& arguments);
};

}  // namespace pelko::platform
