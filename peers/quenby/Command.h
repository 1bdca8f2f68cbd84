#pragma once
// A quenby command: its name, its usage and what it takes, and the work, which gets the words
// already read. The work returns the exit status, throws UsageError for values it cannot use,
// and lets the controller's refusals through.

#include "kit/bundle/VMController.h"
#include "peers/quenby/CommandLine.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace pelko::quenby {

struct Command {
    std::string_view name;
    // The synopsis and the description lines, as the help lists them (continuation lines
    // indented for that list).
    std::string_view usage;
    std::vector<QCommandLineOption> options;
    std::size_t minArguments;
    std::size_t maxArguments;
    std::function<int(const kit::VMController&, const CommandLine&)> run;
};

}  // namespace pelko::quenby
