#pragma once
// Test helper: what a folder holds, entry by entry, to compare before and after an operation that
// must leave it alone (or change only what it names).

#include <filesystem>
#include <map>
#include <string>

namespace pelko::testing {

// Every entry below `root` by its path relative to it: a file by its bytes, a link by its target
// ("link to …", never followed), a folder as "<folder>", anything else as "<special>".
std::map<std::string, std::string> treeContents(const std::filesystem::path& root);

}  // namespace pelko::testing
