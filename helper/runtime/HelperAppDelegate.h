#pragma once
// The one controller of the helper process: settles at launch which VM bundle it runs, starts,
// resumes or recovery-boots that VM, shows it in its window, reports every change of its state
// to the main application and obeys its commands, keeps the window's geometry, and on the way
// out suspends the VM into its bundle, shuts it down or stops it, and releases the bundle's lock.
// Main thread only; the VM's own calls run on its serial queue and come back here.

#include "helper/guest/EventStreamService.h"
#include "helper/guest/GuestForegroundApp.h"
#include "helper/guest/HealthCheckService.h"
#include "helper/runtime/ApplicationDelegate.h"
#include "helper/runtime/BundleConfigWriter.h"
#include "helper/runtime/HelperVMSettings.h"
#include "helper/runtime/HostAPIService.h"
#include "helper/services/AutoPortMapService.h"
#include "helper/services/BridgeMonitorService.h"
#include "helper/services/ClipboardSyncService.h"
#include "helper/services/FileTransferService.h"
#include "helper/services/FolderShareService.h"
#include "helper/services/PortForwardService.h"
#include "helper/ui/FileTransferDelegate.h"
#include "helper/ui/HelperToolbarDelegate.h"
#include "helper/ui/HelperWindowDelegate.h"
#include "helper/ui/PersistedWindowState.h"
#include "kit/bundle/PortForwardConfig.h"
#include "kit/bundle/SharedFolderConfig.h"
#include "kit/bundle/VMFileLayout.h"
#include "kit/bundle/VMStoredConfig.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Result.h"
#include "platform/virt/VirtualMachine.h"
#include "platform/virt/VirtualMachineDelegate.h"

#include <QImage>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QAction;
class QMenuBar;

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelko::platform {
class DistributedNotificationCenter;
}

namespace pelko::helper {

class FocusableVMView;
class HelperToolbar;
class HelperWindow;
class PelkoClient;
class PopoverContent;
class StatusOverlay;
class WindowStateSaver;
class DockIcon;

class HelperAppDelegate : public QObject,
                          public ApplicationDelegate,
                          public HelperWindowDelegate,
                          public HelperToolbarDelegate,
                          public FileTransferDelegate,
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

    // ---- Menu bar and About panel
    // Builds the application menu, "VM" and "Window" once; the window shows them.
    void setupMenuBar();
    QMenuBar* menuBar() const { return m_menuBar; }
    // Enables (and checks) the items of the "VM" menu from the state; before each opening.
    void validateMenuItems();
    void showAboutPanel();
    // The build date carried in a version's third piece (14 digits, yyyyMMddHHmmss), in the
    // user's medium date and short time; nothing when the version carries none.
    static std::optional<QString> formattedBuildDate(const QString& version);
    void toggleClipboardSyncMenu();
    void toggleAlwaysAllowClipboard();
    void copyClipboardToGuest();
    void copyClipboardToHost();

    // ---- Mock window mode
    // The complete window with sample data and no VM, bundle, settings, socket or bus message.
    void setupUITestingWindow(const QStringList& arguments);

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

    // ---- Toolbar, menu and drop handlers
    // The window's popover manager with its anchors, the VM view's focus and the application's
    // key and mouse routing.
    void setupPopoverManager();
    // The gate of host clipboard copies, each time the window becomes key.
    void handleClipboardOnFocus();
    // `portsPopoverWhenSent` is the Ports popover that was open when the ports were published: an
    // empty map that arrives late closes only that one, never one opened since.
    void handleNewlyForwardedPorts(const std::map<std::uint16_t, std::uint16_t>& ports,
                                   const std::weak_ptr<const PopoverContent>& portsPopoverWhenSent);
    void updateBlockedPortsDisplay(const std::set<std::uint16_t>& blockedPorts);
    // The names the "Files from Guest" popover lists for the guest's queued paths.
    static QStringList queuedFileNames(const std::vector<std::string>& paths);
    // Opens the guest's web addresses, or asks about each, then empties the guest's list.
    void handlePendingURLs(const std::vector<std::string>& urls);
    // A dropped-on or reopened window with files waiting shows their popover.
    void applicationShouldHandleReopen();
    void updateToolbarSharedFolders();

    void toolbarDidRequestShutDown(HelperToolbar& toolbar) override;
    void toolbarDidRequestTerminate(HelperToolbar& toolbar) override;
    void toolbarDidDetectNewQueuedFiles(HelperToolbar& toolbar) override;
    void toolbarDidSelectClipboardSyncMode(HelperToolbar& toolbar, const QString& mode) override;
    void toolbarDidToggleCaptureSystemKeys(HelperToolbar& toolbar, bool enabled) override;
    void toolbarDidToggleCaptureQuit(HelperToolbar& toolbar, bool enabled) override;
    void toolbarDidToggleCaptureHide(HelperToolbar& toolbar, bool enabled) override;
    void toolbarDidToggleOpenURLsAutomatically(HelperToolbar& toolbar, bool enabled) override;
    std::optional<QString> toolbarDidAddPortForward(HelperToolbar& toolbar, std::uint16_t hostPort,
                                                    std::uint16_t guestPort) override;
    void toolbarDidRemovePortForward(HelperToolbar& toolbar, std::uint16_t hostPort) override;
    void toolbarDidToggleAutoPortMap(HelperToolbar& toolbar, bool enabled) override;
    void toolbarDidBlockPort(HelperToolbar& toolbar, std::uint16_t guestPort) override;
    void toolbarDidUnblockPort(HelperToolbar& toolbar, std::uint16_t guestPort) override;
    void toolbarDidUnblockAllPorts(HelperToolbar& toolbar) override;
    void toolbarDidAddSharedFolder(HelperToolbar& toolbar, const QString& path, bool readOnly) override;
    void toolbarDidRemoveSharedFolder(HelperToolbar& toolbar, const QUuid& id) override;
    void toolbarDidSetSharedFolderReadOnly(HelperToolbar& toolbar, bool readOnly, const QUuid& id) override;
    void toolbarDidRequestReceiveFiles(HelperToolbar& toolbar) override;
    void toolbarDidRequestDenyFiles(HelperToolbar& toolbar) override;
    void toolbarClipboardPermissionDidAllowOnce(HelperToolbar& toolbar) override;
    void toolbarClipboardPermissionDidDeny(HelperToolbar& toolbar) override;
    void toolbarClipboardPermissionDidAlwaysAllow(HelperToolbar& toolbar) override;
    void toolbarURLPermissionDidDeny(HelperToolbar& toolbar, const QString& url) override;
    void toolbarURLPermissionDidAllowOnce(HelperToolbar& toolbar, const QString& url) override;
    void toolbarURLPermissionDidAlwaysAllow(HelperToolbar& toolbar, const QStringList& urls) override;
    void toolbarDidRequestIconChooser(HelperToolbar& toolbar) override;
    void toolbarDidSelectIconMode(HelperToolbar& toolbar, const std::optional<QString>& mode,
                                  const std::optional<QImage>& icon) override;
    void toolbarDidRequestPortForwardEditor(HelperToolbar& toolbar) override;
    void toolbarDidClosePortForwardPopover(HelperToolbar& toolbar) override;
    void toolbarDidCloseQueuedFilesPopover(HelperToolbar&) override {}
    void toolbarDidCloseClipboardPermissionPopover(HelperToolbar&) override {}
    void toolbarDidCloseURLPermissionPopovers(HelperToolbar&) override {}

    void fileTransferDidReceiveFiles(const std::vector<FileWithRelativePath>& files) override;
    void fileTransferDidRequestShareFolders(const std::vector<std::filesystem::path>& folders, bool readOnly,
                                            const std::vector<FileWithRelativePath>& copyFiles) override;

    // ---- Dock icon
    DockIcon& dockIcon() { return *m_dockIcon; }
    // Shows "icon.png" of the bundle as Dock and file-manager icon, when there is one.
    void loadCustomIcon();
    void handleForegroundAppChange(const std::optional<GuestForegroundApp>& app);
    // The image the Dock shows now; null for the application's own icon.
    const QImage& dockImage() const { return m_dockImage; }
    void setDockImage(const QImage& image);
    const std::optional<std::string>& activeIconMode() const { return m_activeIconMode; }

    // ---- The guest client and the services of a running VM
    // Builds the client and starts the services once the VM runs; nothing without a VM.
    void startServices();
    // Stops the services and drops them, the client last; safe with none started.
    void stopServices();
    // The VM's saved lists; empty (and logged) when the record cannot be read. A record of the
    // older kind with only its single shared folder gives that folder.
    std::vector<kit::PortForwardConfig> loadPortForwards() const;
    std::vector<kit::SharedFolderConfig> loadSharedFolders() const;
    // Save in the background, after every earlier write of the record; the outcome is only
    // logged. The forwards' save applies the user's adds and removes since the last save to the
    // saved list, so saved forwards that do not run stay saved.
    void persistPortForwards();
    // Also clears the record's older single shared folder.
    void persistSharedFolders();
    void updateToolbarPortForwards();
    // The host ports of the running forwards that the automatic mapping did not make.
    std::set<std::uint16_t> manualPortSet() const;

    // ---- Read access
    State state() const { return m_state; }
    const std::optional<std::string>& vmBundlePath() const { return m_vmBundleURL; }
    const std::string& vmName() const { return m_vmName; }
    bool bootToRecovery() const { return m_bootToRecovery; }
    bool isUITesting() const { return m_isUITesting; }
    bool ownsLock() const { return m_ownsLock; }
    HelperWindow* window() const { return m_window.get(); }
    HelperToolbar* helperToolbar() const { return m_helperToolbar.get(); }
    bool clipboardAlwaysAllowed() const { return m_clipboardAlwaysAllowed; }
    bool urlAlwaysAllowed() const { return m_urlAlwaysAllowed; }
    EventStreamService* eventStreamService() const { return m_eventStreamService.get(); }
    HealthCheckService* healthCheckService() const { return m_healthCheckService.get(); }
    // The services of the running VM; none while it does not run.
    PortForwardService* portForwardService() const { return m_portForwardService.get(); }
    AutoPortMapService* autoPortMapService() const { return m_autoPortMapService.get(); }
    ClipboardSyncService* clipboardSyncService() const { return m_clipboardSyncService.get(); }
    FolderShareService* folderShareService() const { return m_folderShareService.get(); }
    FileTransferService* fileTransferService() const { return m_fileTransferService.get(); }
    BridgeMonitorService* bridgeMonitorService() const { return m_bridgeMonitorService.get(); }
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
    // The end of a quit asked by a signal whose save failed: the VM is stopped hard, its disk
    // image flushed, and the helper ends with status 1.
    void powerOffAfterFailedSave();
    void returnToRunning();
    void handleRunFailure(const QString& logPrefix, std::exception_ptr error);
    void requestTermination();
    platform::DistributedNotificationCenter* center();
    // Posts leave asynchronously; this returns once the bus has every post made so far.
    void flushNotifications();
    // Builds the toolbar on the window and wires its popovers (the VM window and the mock one).
    void installToolbar();
    void pushInitialToolbarState();
    // Per-VM settings; none in the mock window mode, which stores nothing.
    std::optional<HelperVMSettings> vmSettings() const;
    void openWebAddress(const QString& text) const;
    void applyCaptureQuit(bool enabled);
    void applyCaptureHide(bool enabled);
    // The Dock icon's end of the road: the bundle's file-manager icon, and "icon.png" in a live mode.
    void snapshotIconAtEnd();

    std::optional<std::string> m_vmBundleURL;
    std::string m_vmName;
    State m_state = State::stopped;
    std::optional<QString> m_lastErrorMessage;
    bool m_bootToRecovery = false;
    std::unique_ptr<HelperWindow> m_window;
    std::unique_ptr<HelperToolbar> m_helperToolbar;
    QMenuBar* m_menuBar = nullptr;
    QPointer<QAction> m_quitMenuItem;
    QPointer<QAction> m_hideMenuItem;
    bool m_clipboardAlwaysAllowed = false;
    std::optional<std::int64_t> m_lastPromptedClipboardChangeCount;
    std::unique_ptr<DockIcon> m_dockIcon;
    QImage m_dockImage;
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
    std::unique_ptr<ClipboardSyncService> m_clipboardSyncService;
    std::unique_ptr<PortForwardService> m_portForwardService;
    std::unique_ptr<FolderShareService> m_folderShareService;
    std::unique_ptr<FileTransferService> m_fileTransferService;
    std::unique_ptr<EventStreamService> m_eventStreamService;
    std::unique_ptr<HealthCheckService> m_healthCheckService;
    std::unique_ptr<AutoPortMapService> m_autoPortMapService;
    std::unique_ptr<HostAPIService> m_hostAPIService;
    // Only in bridged mode with a named host interface.
    std::unique_ptr<BridgeMonitorService> m_bridgeMonitorService;
    QMetaObject::Connection m_autoPortMapCancellable;
    QMetaObject::Connection m_fileTransferCancellable;
    QMetaObject::Connection m_fileCountCancellable;
    QMetaObject::Connection m_healthCheckCancellable;
    QMetaObject::Connection m_urlPermissionCancellable;
    QMetaObject::Connection m_newlyForwardedCancellable;
    QMetaObject::Connection m_blockedPortsCancellable;
    QMetaObject::Connection m_foregroundAppCancellable;
    // Filters on the window's events, standing for the window's focus notifications.
    std::vector<std::unique_ptr<QObject>> m_windowFocusObservers;
    // The manual forwards that ran when the forwards were last saved (or started): what the next
    // save compares with to find the user's adds and removes.
    std::vector<kit::PortForwardConfig> m_portForwardsAtLastSave;
};

}  // namespace pelko::helper
