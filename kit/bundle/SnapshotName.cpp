// Snapshot names become folder names inside "Snapshots/", so they must be one plain component.
#include "kit/bundle/SnapshotName.h"

#include "kit/bundle/VMError.h"

namespace pelko::kit {

std::string sanitizedSnapshotName(const std::string& name) {
    if (name.find('/') != std::string::npos)
        throw VMError("Snapshot name cannot contain path separators.");
    if (name.empty())
        throw VMError("Snapshot name must not be empty.");
    if (name == "." || name == "..")
        throw VMError("Snapshot name cannot be '" + name + "'.");
    return name;
}

}  // namespace pelko::kit
