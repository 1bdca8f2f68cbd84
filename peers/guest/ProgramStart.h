#pragma once
// Starts one of the guest's programs as posix_spawn would, with the steps of the guest's own: its
// child enters the programs' leaf of the guest's cage (GuestPrograms::enterAsProgram) before its
// exec, so nothing it runs ever counts against the guest's own room.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelko::guest {

struct ProgramStart {
    std::string program;
    // Program first.
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::filesystem::path workingFolder;
    // Its standard output and error; its input is /dev/null.
    int output = -1;
    int error = -1;
};

struct StartedProgram {
    // The leader of a process group of its own, with no signal blocked and SIGPIPE at its default;
    // -1 when it could not be started. It ends with no signal to the guest: a wait for it asks for
    // such children (__WALL).
    pid_t pid = -1;
    // Why it could not be started: the errno of the step that failed (its exec included).
    int error = 0;
    // The step that failed put it within the VM's bounds: it was not let run outside them.
    bool outsideBounds = false;
};

// The kernel writes the child's pid into `child` at the clone, before the child can run: the slot
// GuestPrograms::startWaitedFor() hands its spawn.
StartedProgram startProgram(const ProgramStart& start, pid_t& child);

}  // namespace pelko::guest
