#pragma once
// Starting a program for a benchmark: its arguments as given, the bench's environment, and, when
// asked, a descriptor of the bench's handed to it as its descriptor 3 (a runtime folder's
// reservation, which a machine hands its guest the same way).

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>  // environ

#include <stdexcept>
#include <string>
#include <vector>

namespace pelko::bench {

inline pid_t spawnProgram(const std::vector<std::string>& arguments, int asDescriptor3 = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (asDescriptor3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, asDescriptor3, 3);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + arguments.front());
    return pid;
}

}  // namespace pelko::bench
