#include "helper/runtime/VMLockClaim.h"

#include "kit/bundle/BundleFolderLock.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <unistd.h>

namespace pelko::helper {

namespace {

void refuseLiveOwnerLocked(const kit::VMFileLayout& layout, const std::string& vmName) {
    const auto lockURL = layout.pidFileURL();
    const auto owner = kit::readVMLockOwner(lockURL);
    if (!owner)
        return;
    if (owner->pid() != ::getpid() && owner->isAlive())
        throw kit::VMError("VM '" + vmName + "' is already running (PID " + std::to_string(owner->pid()) +
                           ").");
    kit::removeVMLock(lockURL);
}

}  // namespace

void VMLockClaim::refuseLiveOwner(const kit::VMFileLayout& layout, const std::string& vmName) {
    const kit::BundleFolderLock guard(layout.bundleURL());
    refuseLiveOwnerLocked(layout, vmName);
}

void VMLockClaim::claim(const kit::VMFileLayout& layout, const std::string& vmName) {
    const kit::BundleFolderLock guard(layout.bundleURL());
    refuseLiveOwnerLocked(layout, vmName);
    kit::writeVMLockOwner(kit::VMLockOwner::embedded(::getpid()), layout.pidFileURL());
}

}  // namespace pelko::helper
