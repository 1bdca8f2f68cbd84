/*
 * Turns a bundle's lock file into a refusal or a clear way for the caller. refuseLiveOwner checks
 * and clears but writes no line of its own; claim leaves check and write to one kit call and
 * throws when that returns a holder.
 */
#include "helper/runtime/VMLockClaim.h"

#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/files/FolderLock.h"

#include <unistd.h>

namespace pelko::helper {

namespace {

kit::VMError alreadyRunning(const std::string& vmName, const kit::VMLockOwner& owner) {
    return kit::VMError("VM '" + vmName + "' is already running (PID " + std::to_string(owner.pid()) + ").");
}

}  // namespace

void VMLockClaim::refuseLiveOwner(const kit::VMFileLayout& layout, const std::string& vmName) {
    const auto lockURL = layout.pidFileURL();
    // Held until the function returns, so the owner read below is still the one whose lock is
    // removed.
    const platform::FolderLock guard(layout.bundleURL());
    const auto owner = kit::readVMLockOwner(lockURL);
    if (!owner)
        return;
    if (owner->pid() != ::getpid() && owner->isAlive())
        throw alreadyRunning(vmName, *owner);
    kit::removeVMLock(lockURL);
}

void VMLockClaim::claim(const kit::VMFileLayout& layout, const std::string& vmName) {
    if (const auto holder = kit::claimVMLock(kit::VMLockOwner::embedded(::getpid()), layout.pidFileURL()))
        throw alreadyRunning(vmName, *holder);
}

}  // namespace pelko::helper
