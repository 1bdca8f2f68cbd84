#pragma once
// Runs one VM of a bundle inside this process without a window: start, resume from the saved
// state, suspend to disk and stop, with the bundle's lock held while the VM runs. Shows and
// prints nothing; every outcome arrives on the main queue, so an owner that blocks until the VM
// has ended blocks another thread and keeps the main queue serviced.

#include "kit/bundle/RuntimeSharedFolderOverride.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMSessionCore.h"
#include "kit/bundle/VMStoredConfig.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelko::kit {

class WindowlessVMSession {
public:
    using State = VMSessionState;
    using Result = platform::Result<void>;
    using Completion = platform::Completion<void>;

    // Builds the machine configuration (its "[VMConfigurationBuilder] …" lines go to the console)
    // and the machine on the queue "quenby.windowless.<name>"; the builder's and the machine's
    // errors pass through. The session is unstarted.
    WindowlessVMSession(std::string name, const std::filesystem::path& bundleURL, VMFileLayout layout,
                        const VMStoredConfig& storedConfig, bool headless,
                        const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder);
    // A VM that still runs ends with the session, which then gives the lock back. Outcomes
    // still on their way are dropped.
    ~WindowlessVMSession();
    WindowlessVMSession(const WindowlessVMSession&) = delete;
    WindowlessVMSession& operator=(const WindowlessVMSession&) = delete;

    const std::string& name() const { return m_core->name(); }
    const std::string& bundlePath() const { return m_bundlePath; }
    const std::shared_ptr<platform::VirtualMachine>& virtualMachine() const {
        return m_core->virtualMachine();
    }
    const std::shared_ptr<platform::DispatchQueue>& vmQueue() const { return m_core->vmQueue(); }
    // Fixed at creation: the record said suspended and "suspend.vzvmsave" was there.
    bool wasSuspended() const { return m_wasSuspended; }
    State state() const { return m_core->state(); }
    bool isRunning() const { return state() == State::running; }
    bool isStopping() const { return state() == State::stopping; }

    // Called with each new state; set before the first operation.
    void setStateDidChange(std::function<void(State)> handler) {
        m_core->stateDidChange = std::move(handler);
    }
    // Called once a run has ended, by termination or by a completed suspend.
    void setTerminationHandler(std::function<void(Result)> handler) {
        m_core->terminationHandler = std::move(handler);
    }

    // Boots the VM from its disk. Refuses a VM that is starting or running, and one whose record
    // says suspended while its save file is there.
    void start(Completion completion);
    // Restores the VM from "suspend.vzvmsave" and lets it run on; the save file is deleted and
    // the record unmarked on success, both kept on failure.
    void resume(Completion completion);
    // Pauses, saves the state to "suspend.vzvmsave", marks the record and ends the run.
    void suspend(Completion completion);
    // Asks the guest to shut down, or (force) ends the VM at once; the completion, when given,
    // has the run's end. A stop asked for while the machine starts or saves is issued once it
    // is done.
    void requestStop(bool force, Completion completion = nullptr);

    // The machine's reports, as its delegate gets them (on the machine's queue).
    void guestDidStop(platform::VirtualMachine& virtualMachine);
    void didStopWithError(platform::VirtualMachine& virtualMachine, std::exception_ptr error);

private:
    std::string m_bundlePath;
    bool m_wasSuspended;
    std::shared_ptr<VMSessionCore> m_core;
};

}  // namespace pelko::kit
