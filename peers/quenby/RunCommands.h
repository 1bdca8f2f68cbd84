#pragma once
// quenby's commands that run a VM in this process ("start", "resume") and stop one that another
// process runs ("stop").

#include "peers/quenby/Command.h"

#include <vector>

namespace pelko::quenby {

std::vector<Command> runCommands();

}  // namespace pelko::quenby
