// The windowless session is the shared lifecycle with nothing added.
#include "kit/bundle/WindowlessVMSession.h"

#include "kit/bundle/VMConfigurationBuilder.h"

namespace pelko::kit {

namespace {

// Both conditions must hold: a flag without its file leaves nothing to restore, and a file without
// the flag is ignored. The error_code overload gives false where the other would throw, so a
// folder that can't be examined counts as having no saved state.
bool savedStateWaits(const VMFileLayout& layout, const VMStoredConfig& storedConfig) {
    std::error_code error;
    return storedConfig.isSuspended && std::filesystem::exists(layout.suspendStateURL(), error);
}

}  // namespace

// The answer to whether a saved state waits is taken once, before the body moves the layout away,
// and describes the moment of construction.
WindowlessVMSession::WindowlessVMSession(
    std::string name, const std::filesystem::path& bundleURL, VMFileLayout layout,
    const VMStoredConfig& storedConfig, bool headless,
    const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder)
    : m_bundlePath(bundleURL.string()), m_wasSuspended(savedStateWaits(layout, storedConfig)) {
    // Built while the layout is still intact; it is moved into the core below.
    auto configuration =
        VMConfigurationBuilder(layout, storedConfig).makeConfiguration(headless, false, runtimeSharedFolder);
    // Composed before the name is moved away. For a VM named "Dev" the label is
    // "quenby.windowless.Dev".
    const std::string queueLabel = "quenby.windowless." + name;
    m_core = VMSessionCore::make(std::move(name), std::move(layout), std::move(configuration), queueLabel);
}

WindowlessVMSession::~WindowlessVMSession() = default;

void WindowlessVMSession::start(Completion completion) {
    m_core->start(std::move(completion));
}

void WindowlessVMSession::resume(Completion completion) {
    m_core->resume(std::move(completion));
}

void WindowlessVMSession::suspend(Completion completion) {
    m_core->suspend(std::move(completion));
}

void WindowlessVMSession::requestStop(bool force, Completion completion) {
    m_core->requestStop(force, std::move(completion));
}

// Passed on so that the core, which also carries out the requests above, learns that the guest
// ended.
void WindowlessVMSession::guestDidStop(platform::VirtualMachine& virtualMachine) {
    m_core->guestDidStop(virtualMachine);
}

void WindowlessVMSession::didStopWithError(platform::VirtualMachine& virtualMachine,
                                           std::exception_ptr error) {
    m_core->didStopWithError(virtualMachine, std::move(error));
}

}  // namespace pelko::kit
