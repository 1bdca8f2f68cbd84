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

// The program's pid, the leader of a process group of its own, with no signal blocked and SIGPIPE
// at its default; -1 with errno set when it could not be started (its exec included).
pid_t startProgram(const ProgramStart& start);

}  // namespace pelko::guest
