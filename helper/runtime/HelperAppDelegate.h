#pragma once
// The one controller of the helper process: settles at launch which VM bundle it runs, starts,
// resumes or recovery-boots that VM, shows it in its window, reports every change of its state
// to the main application and obeys its commands, keeps the window's geometry, and on the way
// out suspends the VM into its bundle, shuts it down or stops it, and releases the bundle's lock.
// Main thread only; the VM's own calls run on its serial queue and come back here.

#include "helper/guest/EventStreamService.h"
#include "helper/guest/HealthCheckService.h"
#include "helper/runtime/ApplicationDelegate.h"
#include "helper/runtime/BundleConfigWriter.h"
#include "helper/runtime/HostAPIService.h"
#include "helper/ui/HelperWindowDelegate.h"
#include "helper/ui/PersistedWindowState.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMStoredConfig.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Result.h"
#include "platform/virt/VirtualMachine.h"
#include "platform/virt/VirtualMachineDelegate.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace pelko::platform {
class DistributedNotificationCenter;
}

namespace pelko::helper {

class FocusableVMView;
class HelperWindow;
class PelkoClient;
class StatusOverlay;
class WindowStateSaver;

class HelperAppDelegate : public QObject,
                          public ApplicationDelegate,
                          public HelperWindowDelegate,
                          public platform::VirtualMachineDelegate {
    Q_OBJECT

public:
    // Its raw text is the "state" of the state notification.
    enum class State { starting, running, stopping, suspending, stopped, failed };
    static QString rawValue(State state);
    // Exactly the six raw texts; anything else is no state.
    static std::optional<State> stateFromRawValue(const QString& rawValue);

    // Opens no file and starts nothing.
    HelperAppDelegate();
    ~HelperAppDelegate() override;

    // ---- Launch
    // Reads the arguments (the program first), settles the bundle, names the process, installs
    // the command observers and starts the VM.
    void applicationDidFinishLaunching(const QStringList& arguments);

    // ---- Start and resume
    void startVM();
    // Restores "suspend.vzvmsave" and resumes; only startVM calls it.
    void resumeVM();
    void handleStartResult(const platform::Result<void>& result);
    void handleStartFailure(std::exception_ptr error);
    // Posts "failed" with the message, shows the "VM Error" alert, then ends the application.
    void showErrorAndQuit(const QString& message);

    // ---- State and notifications
    void postStateChange();
    void registerNotifications();
    void updateWindowTitle();
    void startVMAction();
    void suspendVMAction();
    void shutdownVMAction();
    // Asks for confirmation first.
    void terminateVMAction();

    // ---- Suspend, shut down, terminate and quit
    void suspendVM();
    void stopVM();
    void terminateVM();
    void handleTermination();
    // Safe to run more than once.
    void cleanup();

    TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }

    bool windowShouldClose() override;
    void windowWillClose() override;

    // Called on the VM's queue.
    void guestDidStop(platform::VirtualMachine& virtualMachine) override;
    void didStopWithError(platform::VirtualMachine& virtualMachine, std::exception_ptr error) override;

    // ---- Window and window state
    void createWindow();
    std::optional<PersistedWindowState> persistedWindowState() const;
    void schedulePersistWindowState();
    void persistFullScreenFlag(bool fullScreen);
    void windowDidResize() override { schedulePersistWindowState(); }
    void windowDidMove() override { schedulePersistWindowState(); }
    void windowWillEnterFullScreen() override;
    void windowDidExitFullScreen() override;

    // ---- The guest client and the services of a running VM
    // Builds the client and starts the services once the VM runs; nothing without a VM.
    void startServices();
    // Stops the services and drops them, the client last; safe with none started.
    void stopServices();

    // ---- Read access
    State state() const { return m_state; }
    const std::optional<std::string>& vmBundlePath() const { return m_vmBundleURL; }
    const std::string& vmName() const { return m_vmName; }
    bool bootToRecovery() const { return m_bootToRecovery; }
    bool isUITesting() const { return m_isUITesting; }
    bool ownsLock() const { return m_ownsLock; }
    HelperWindow* window() const { return m_window.get(); }
    // The one writer of the bundle's "config.json" in this process; none before launch.
    const std::shared_ptr<BundleConfigWriter>& configWriter() const { return m_configWriter; }

private:
    // Sets the state and posts it at once.
    void enterState(State state);
    // The prompt for shared folders that no longer exist; "Quit" ends the process here, "Boot
    // Anyway" removes them from the record, which comes back changed.
    void resolveMissingSharedFolders(kit::VMStoredConfig& config);
    void startMachine();
    void didSaveSuspendedState();
    void resumeAfterFailedSuspend(std::optional<QString> errorToShow);
    void returnToRunning();
    void handleRunFailure(const QString& logPrefix, std::exception_ptr error);
    void requestTermination();
    platform::DistributedNotificationCenter* center();
    // Posts leave asynchronously; this returns once the bus has every post made so far.
    void flushNotifications();

    std::optional<std::string> m_vmBundleURL;
    std::string m_vmName;
    State m_state = State::stopped;
    std::optional<QString> m_lastErrorMessage;
    bool m_bootToRecovery = false;
    std::unique_ptr<HelperWindow> m_window;
    FocusableVMView* m_vmView = nullptr;
    std::shared_ptr<platform::VirtualMachine> m_virtualMachine;
    std::shared_ptr<platform::DispatchQueue> m_vmQueue;
    std::optional<kit::VMFileLayout> m_layout;
    bool m_shouldEnterFullScreenOnShow = false;
    // Runs every write of "config.json" by this process, the window state's among them.
    const std::shared_ptr<platform::DispatchQueue> m_windowConfigQueue;
    std::shared_ptr<BundleConfigWriter> m_configWriter;
    std::unique_ptr<WindowStateSaver> m_windowStateSaver;
    bool m_centerLookedUp = false;
    platform::DistributedNotificationCenter* m_center = nullptr;
    bool m_ownsLock = false;
    StatusOverlay* m_statusOverlay = nullptr;
    bool m_captureQuitEnabled = false;
    bool m_captureHideEnabled = false;
    bool m_urlAlwaysAllowed = false;
    std::optional<std::string> m_activeIconMode;
    bool m_isUITesting = false;
    // The client every service of the running VM shares, and those services; all empty while
    // the VM does not run.
    std::shared_ptr<PelkoClient> m_pelkoClient;
    std::unique_ptr<EventStreamService> m_eventStreamService;
    std::unique_ptr<HealthCheckService> m_healthCheckService;
    std::unique_ptr<HostAPIService> m_hostAPIService;
};

}  // namespace pelko::helper
