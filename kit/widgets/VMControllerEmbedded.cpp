// The controller's sessions that show their VM in a window of this process: they draw with the
// toolkit, so they are made here, in the kit's widgets library, and a program that only runs VMs
// from the terminal needs none of it.
#include "kit/bundle/VMController.h"

#include "kit/widgets/EmbeddedVMSession.h"

namespace fs = std::filesystem;

namespace pelko::kit {

std::unique_ptr<EmbeddedVMSession> VMController::makeEmbeddedSession(
    const fs::path& bundleURL, const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const {
    VMFileLayout layout = layoutForExistingBundle(bundleURL);
    auto [name, config] = prepareSession(layout, bundleURL);
    return std::make_unique<EmbeddedVMSession>(std::move(name), bundleURL, std::move(layout), config,
                                               runtimeSharedFolder);
}

std::unique_ptr<EmbeddedVMSession> VMController::makeEmbeddedSessionForName(
    std::string_view name, const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const {
    return makeEmbeddedSession(bundleURLForName(name), runtimeSharedFolder);
}

}  // namespace pelko::kit
