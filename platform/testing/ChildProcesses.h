#pragma once
// Test helper: the processes whose parent is this one, zombies included, to show that nothing a
// test started outlives what should have ended it.

#include <vector>

namespace pelko::testing {

std::vector<int> childProcesses();

}  // namespace pelko::testing
