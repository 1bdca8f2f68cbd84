#pragma once
// The names under which shared host folders appear in the guest. The configuration builder
// and the live folder sharing of a running VM both name folders this way, so a folder keeps
// its name in the guest before and after the share is rebuilt.

#include <string>
#include <vector>

namespace pelko::kit {

// One key per path, in order, all different. A folder is keyed by its last path component;
// the k-th folder with the same last component gets "<component>-<k>" (Projects, Projects-2,
// Projects-3). A generated key that another folder already has, by its own name or by an
// earlier generated one, moves on to the next free number, so no folder ever displaces
// another: /a/Projects, /b/Projects and /c/Projects-2 give Projects, Projects-3, Projects-2.
std::vector<std::string> sharedDirectoryKeys(const std::vector<std::string>& paths);

}  // namespace pelko::kit
