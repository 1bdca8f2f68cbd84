#pragma once
// quenby's commands that make a VM and install macOS into it: "create" and "install".

#include "peers/quenby/Command.h"

#include <vector>

namespace pelko::quenby {

std::vector<Command> createCommands();

}  // namespace pelko::quenby
