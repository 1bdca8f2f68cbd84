// The status texts of a library row; a running VM reads as running whatever else holds.
#include "kit/bundle/VMListEntry.h"

namespace pelko::kit {

std::string VMListEntry::statusDescription() const {
    if (managedInProcess && runningPID)
        return "Running (managed by app, PID " + std::to_string(*runningPID) + ")";
    if (managedInProcess)
        return "Running (managed by app)";
    if (runningPID)
        return "Running (PID " + std::to_string(*runningPID) + ")";
    if (!installed)
        return "Not Installed";
    if (isSuspended)
        return "Suspended";
    return "Stopped";
}

}  // namespace pelko::kit
