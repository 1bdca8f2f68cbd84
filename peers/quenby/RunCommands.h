#pragma once
// quenby's commands that run a VM in this process and stop one that another process runs.

#include "kit/bundle/VMController.h"

#include <string_view>
#include <vector>

namespace pelko::quenby {

// The usage lines of the three commands, for quenby's help.
extern const char* const runCommandsUsage;

// Whether the word names one of these commands.
bool isRunCommand(std::string_view command);

// "start NAME|PATH [--headless] [--shared-folder PATH[:ro]]", "resume" with the same arguments,
// or "stop NAME|PATH [--timeout SECONDS]": the command word and the arguments after it. Returns
// the exit code: 0 on success, 1 after printing a refusal or failure on standard error.
int runCommand(const kit::VMController& controller, std::string_view command,
               const std::vector<std::string_view>& arguments);

}  // namespace pelko::quenby
