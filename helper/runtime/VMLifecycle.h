#pragma once
// The life of the helper's one VM: starting, restoring or recovery-booting it, and every way it
// ends (suspend into the bundle, a guest shutdown, a hard stop, the VM's own stop), with the
// bundle's lock and the road out of the process. Main thread only; the VM's own calls run on its
// serial queue and come back here.

#include "helper/runtime/ApplicationDelegate.h"
#include "helper/runtime/HelperState.h"
#include "helper/runtime/VMBoot.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMStoredConfig.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Result.h"
#include "platform/virt/VirtualMachine.h"
#include "platform/virt/VirtualMachineDelegate.h"

#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

namespace pelko::helper {

class HelperAppDelegate;

class VMLifecycle : public QObject, public platform::VirtualMachineDelegate {
    Q_OBJECT

public:
    // Starts nothing; the owner gives the bundle, the window and the state's reports.
    explicit VMLifecycle(HelperAppDelegate& owner);
    ~VMLifecycle() override;

    HelperState state() const { return m_state; }
    // The message of the last failure, posted with "failed".
    const std::optional<QString>& lastErrorMessage() const { return m_lastErrorMessage; }
    const std::optional<kit::VMFileLayout>& layout() const { return m_layout; }
    // The boot's machine and queue, once one has launched; none before.
    std::shared_ptr<platform::VirtualMachine> virtualMachine() const {
        return m_boot ? m_boot->machine() : nullptr;
    }
    std::shared_ptr<platform::DispatchQueue> queue() const { return m_boot ? m_boot->queue() : nullptr; }
    bool ownsLock() const { return m_ownsLock; }

    // Starts or restores the VM, asking first about shared folders that no longer exist. An early
    // boot (VMBoot::beginEarly) has done the steps that need no window, and the guest may be up.
    void start(std::unique_ptr<VMBoot> early = nullptr);
    void suspend();
    // Asks the guest to shut down.
    void stop();
    void terminate();
    // Posts "failed" with the message, shows the "VM Error" alert, then ends the application.
    void showErrorAndQuit(const QString& message);
    // Snapshots the icon, releases everything and ends the application.
    void handleTermination();
    // Safe to run more than once.
    void cleanup();
    // A running VM is suspended first, and one on its way somewhere is waited for.
    TerminateReply shouldTerminate();

    // Called on the VM's queue.
    void guestDidStop(platform::VirtualMachine& virtualMachine) override;
    void didStopWithError(platform::VirtualMachine& virtualMachine, std::exception_ptr error) override;

private:
    // Sets the state, shows it in the title, publishes it beside the lock and posts it at once.
    void enterState(HelperState state);
    // While this process holds the lock: the state, beside it in the bundle, for the library and
    // quenby (VMHolderState).
    void publishHolderState();
    // The prompt for shared folders that no longer exist; "Quit" ends the process here, "Boot
    // Anyway" removes them from the record, which comes back changed.
    void resolveMissingSharedFolders(kit::VMStoredConfig& config);
    // After a restore has resumed: the save file goes and the record is no longer suspended.
    void forgetSavedState();
    void handleStartResult(const platform::Result<void>& result);
    // The VM runs (again): the window, the toolbar and the overlay say so and the guest services
    // start; `continuesSession` when it runs on from a suspend.
    void showRunning(bool continuesSession);
    void handleStartFailure(std::exception_ptr error);
    void handleRunFailure(const QString& logPrefix, std::exception_ptr error);
    void didSaveSuspendedState();
    void resumeAfterFailedSuspend(std::optional<QString> errorToShow);
    // The end of a quit asked by a signal whose save failed: the VM is stopped hard, its disk
    // image flushed, and the helper ends with status 1.
    void powerOffAfterFailedSave();
    void returnToRunning();
    // After the VM ended: what its guest's disk could not take stays in the working copy, and the
    // log and the person are told where (whoever started the helper, from its status, when no
    // one is there to see it).
    void tellWhatTheDiskDidNotStore();
    // The files dropped on the window whose transfer the VM's way down cut short: a suspend keeps
    // them for the next start of the VM, which says them; a stop says them at once.
    void keepUploadsCutBySuspend();
    void tellUploadsCutByStop();
    void tellUploadsCutByLastSuspend();

    HelperAppDelegate& m_owner;
    HelperState m_state = HelperState::stopped;
    std::optional<QString> m_lastErrorMessage;
    std::optional<kit::VMFileLayout> m_layout;
    bool m_ownsLock = false;
    // handleTermination has begun: it runs once, however many roads lead to it.
    bool m_ending = false;
    // The boot of the machine, its delegate for the machine's whole life.
    std::unique_ptr<VMBoot> m_boot;
};

}  // namespace pelko::helper
