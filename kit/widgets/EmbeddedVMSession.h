#pragma once
// Runs one VM of a bundle inside this process and shows it in a window of its own: the lifecycle
// of the windowless session (without resume) plus human-readable status lines, the window that
// follows the machine, a screenshot, a white flash over the display, four special keys typed into
// the guest, and bringing the window to the front.

#include "kit/bundle/RuntimeSharedFolderOverride.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMSessionCore.h"
#include "kit/bundle/VMStoredConfig.h"
#include "kit/widgets/EmbeddedVMWindow.h"
#include "platform/display/VirtualMachineView.h"

#include <QImage>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelko::kit {

class EmbeddedVMSession {
public:
    using State = VMSessionState;
    using Result = platform::Result<void>;
    using Completion = platform::Completion<void>;

    // The keys a terminal user may type into the guest without a keyboard focus on the window,
    // each with its character and Mac virtual key code.
    enum class SpecialKey { escape, returnKey, tab, space };

    // Builds the configuration (with display and input; its "[VMConfigurationBuilder] …" lines
    // go to the console), the machine on the queue "quenby.embedded.<name>", and the hidden window,
    // made on the main thread (from another thread this waits for the main queue, which must
    // be serviced). The builder's and the machine's errors pass through.
    EmbeddedVMSession(std::string name, const std::filesystem::path& bundleURL, VMFileLayout layout,
                      const VMStoredConfig& storedConfig,
                      const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder);
    // The window goes with the session (on the main thread); a VM that still runs ends and the
    // lock is given back.
    ~EmbeddedVMSession();
    EmbeddedVMSession(const EmbeddedVMSession&) = delete;
    EmbeddedVMSession& operator=(const EmbeddedVMSession&) = delete;

    const std::string& name() const { return m_core->name(); }
    const std::string& bundlePath() const { return m_bundlePath; }
    // Hidden until a start succeeds; its content view is the VM's display.
    EmbeddedVMWindow* window() const { return m_window.get(); }
    State state() const { return m_core->state(); }
    bool isRunning() const { return state() == State::running; }
    bool isStopping() const { return state() == State::stopping; }

    // Set before the first operation.
    void setStateDidChange(std::function<void(State)> handler) {
        m_core->stateDidChange = std::move(handler);
    }
    void setStatusChanged(std::function<void(const std::string&)> handler) {
        m_core->additions.status = std::move(handler);
    }
    void setTerminationHandler(std::function<void(Result)> handler) {
        m_core->terminationHandler = std::move(handler);
    }

    // As the windowless session's; a successful start shows the window centered and in front.
    void start(Completion completion);
    void suspend(Completion completion);
    void requestStop(bool force, Completion completion = nullptr);

    // Main thread only.
    void bringToFront();
    // These queue their work to the main queue, also when called on it.
    void flashDisplay();
    void captureScreenshot(platform::Completion<QImage> completion);
    void sendSpecialKey(SpecialKey key);

    // The window's delegate: closing a window whose VM has not stopped is refused and becomes
    // a graceful stop; the window is ordered out when the VM ends.
    bool windowShouldClose();
    void windowWillClose();

    void guestDidStop(platform::VirtualMachine& virtualMachine);
    void didStopWithError(platform::VirtualMachine& virtualMachine, std::exception_ptr error);

private:
    static std::pair<EmbeddedVMWindow*, platform::VirtualMachineView*> makeWindowAndView(
        const std::string& name);
    void configureUIBindings();

    std::string m_bundlePath;
    std::shared_ptr<VMSessionCore> m_core;
    // Deleted on the main thread.
    std::shared_ptr<EmbeddedVMWindow> m_window;
    QPointer<platform::VirtualMachineView> m_view;
};

}  // namespace pelko::kit
