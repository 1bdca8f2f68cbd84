// The status texts of a library row; a held VM reads as held (running, or what its helper says it
// is doing) whatever else holds.
#include "kit/bundle/VMListEntry.h"

namespace pelko::kit {

namespace {

// A helper that starts its VM or is on its way out says so, as its row and its title do.
std::string activity(const std::optional<VMHolderState>& state) {
    switch (state.value_or(VMHolderState::running)) {
        case VMHolderState::starting:
            return "Starting\u2026";
        case VMHolderState::suspending:
            return "Suspending\u2026";
        case VMHolderState::stopping:
            return "Stopping\u2026";
        case VMHolderState::running:
            break;
    }
    return "Running";
}

}  // namespace

std::string VMListEntry::statusDescription() const {
    if (managedInProcess && runningPID)
        return activity(holderState) + " (managed by app, PID " + std::to_string(*runningPID) + ")";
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
