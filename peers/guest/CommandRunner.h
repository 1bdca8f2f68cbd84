#pragma once
// Runs a command "in the guest": /bin/sh -c with the guest's home as working folder and HOME, as
// the guest program's own user, with a time limit; its output streams are collected whole (bounded).

#include "kit/protocol/ExecResponse.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

class CommandRunner {
public:
    static constexpr int defaultTimeoutSeconds = 30;
    static constexpr int maxTimeoutSeconds = 3600;
    static constexpr std::size_t maxOutputBytes = 16 * 1024 * 1024;
    // The exit code reported when the time limit ended the command, as timeout(1) does.
    static constexpr int timedOutExitCode = 124;

    CommandRunner() = delete;

    // Without arguments the command is a shell command line; with arguments it names the program
    // and they are passed to it as they are, never through the shell's parser.
    static kit::ExecResponse run(const std::string& command, const std::vector<std::string>& arguments,
                                 std::optional<long long> timeoutSeconds,
                                 const std::filesystem::path& workingFolder);
};

}  // namespace pelko::guest
