#pragma once
// quenby's commands that rename, clone, delete and snapshot a VM and discard its saved state.

#include "peers/quenby/Command.h"

#include <vector>

namespace pelko::quenby {

std::vector<Command> bundleCommands();

}  // namespace pelko::quenby
