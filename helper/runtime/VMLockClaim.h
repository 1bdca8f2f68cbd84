#pragma once
// Taking a bundle's lock file "quenby.pid" so that two helpers never run one VM. The check of
// the lock and the write of our own line happen while this process holds an exclusive flock on
// the bundle folder, so a second helper cannot pass the same check in between; the machine's
// exclusive disk lock backs this up against any other program.

#include "kit/bundle/VMFileLayout.h"

#include <cstdint>
#include <string>

namespace pelko::helper {

class VMLockClaim {
public:
    // A lock naming a live process (EPERM counts as alive) refuses with the VMError
    // "VM '<vmName>' is already running (PID <pid>)." and stays; a lock naming a dead process is
    // removed. A lock naming this very process is stale too: it was left by an earlier process
    // that had our identifier.
    static void refuseLiveOwner(const kit::VMFileLayout& layout, const std::string& vmName);

    // The same check, then "embedded:<pid>" is written, both under the folder lock. Write
    // failures pass through (FileSystemError).
    static void claim(const kit::VMFileLayout& layout, const std::string& vmName);
};

}  // namespace pelko::helper
