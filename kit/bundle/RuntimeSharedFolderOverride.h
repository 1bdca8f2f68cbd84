#pragma once
// One host folder that replaces a VM's stored shared folders for a single run; never stored.

#include <string>

namespace pelko::kit {

struct RuntimeSharedFolderOverride {
    std::string path{};
    bool readOnly = false;

    bool operator==(const RuntimeSharedFolderOverride&) const = default;
};

}  // namespace pelko::kit
