#pragma once
// quenby's commands that make a VM and install macOS into it.

#include "kit/bundle/VMController.h"

#include <string_view>
#include <vector>

namespace pelko::quenby {

// The usage lines of the two commands, for quenby's help.
extern const char* const createCommandsUsage;

// "create NAME [--restore-image PATH] [--cpus N] [--memory SIZE] [--disk SIZE]
// [--shared-folder PATH[:ro]]…": the arguments after the command word. Returns the exit code;
// a refusal of the controller is thrown.
int createCommand(const kit::VMController& controller, const std::vector<std::string_view>& arguments);

// "install NAME|PATH": the terminal installation with its progress lines.
int installCommand(const kit::VMController& controller, const std::vector<std::string_view>& arguments);

}  // namespace pelko::quenby
