#pragma once
// quenby's commands that rename, clone, delete and snapshot a VM and discard its saved state.

#include "kit/bundle/VMController.h"

#include <string_view>
#include <vector>

namespace pelko::quenby {

// The usage lines of these commands, for quenby's help.
extern const char* const bundleCommandsUsage;

// Whether the word names one of these commands.
bool isBundleCommand(std::string_view command);

// "rename NAME|PATH NEW-NAME", "clone NAME|PATH NEW-NAME", "delete NAME|PATH",
// "snapshot create|revert|delete NAME|PATH SNAPSHOT", "snapshot list NAME|PATH" or
// "discard-suspend NAME|PATH": the command word and the arguments after it. Returns the exit
// code; wrong arguments print the usage on standard error and give 1, a refusal of the
// controller is thrown.
int bundleCommand(const kit::VMController& controller, std::string_view command,
                  const std::vector<std::string_view>& arguments);

}  // namespace pelko::quenby
