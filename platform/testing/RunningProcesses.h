#pragma once
// Test helper: the processes running on this machine, looked for by where they work or what they
// were started with, to show that nothing a test started outlives what should have ended it.

#include <filesystem>
#include <string>
#include <vector>

namespace pelko::testing {

// How many processes work in the folder or below it.
int processesWorkingIn(const std::filesystem::path& folder);

// Whether a process that has not ended (a zombie has) was started with every one of `words`
// somewhere in its command line.
bool aProgramRunsWith(const std::vector<std::string>& words);

}  // namespace pelko::testing
