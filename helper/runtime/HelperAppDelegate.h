#pragma once
// The one controller of the helper process, and the face the rest of the helper talks to: settles
// at launch which VM bundle it runs, has its VM's life run (VMLifecycle), shows the VM in its
// window, reports every change of its state to the main application and obeys its commands,
// keeps the window's geometry, and runs the services of the running VM (GuestServices).
// Main thread only.

#include "helper/common/BundleConfigWriter.h"
#include "helper/guest/GuestForegroundApp.h"
#include "helper/runtime/ApplicationDelegate.h"
#include "helper/runtime/GuestServices.h"
#include "helper/runtime/HelperState.h"
#include "helper/runtime/HelperToolbarAdapter.h"
#include "helper/runtime/VMLifecycle.h"
#include "helper/ui/FileTransferDelegate.h"
#include "helper/ui/HelperWindowDelegate.h"
#include "helper/ui/PersistedWindowState.h"
#include "kit/bundle/VMFileLayout.h"
#include "platform/dispatch/DispatchQueue.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QAction;
class QMenuBar;

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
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
class StatusOverlay;
class WindowStateSaver;
class DockIcon;
class FileManagerIcon;

class HelperAppDelegate : public QObject,
                          public ApplicationDelegate,
                          public HelperWindowDelegate,
                          public FileTransferDelegate {
    Q_OBJECT

public:
    using State = HelperState;

    // Opens no file and starts nothing.
    HelperAppDelegate();
    ~HelperAppDelegate() override;

    // ---- Launch
    // Reads the arguments (the program first), settles the bundle, names the process, installs
    // the command observers and starts the VM, taking over `early` when it boots that very VM.
    void applicationDidFinishLaunching(const QStringList& arguments, std::unique_ptr<VMBoot> early = nullptr);

    // ---- Menu bar and About panel
    // Builds the application menu, "VM" and "Window" once; the window shows them.
    void setupMenuBar();
    QMenuBar* menuBar() const { return m_menuBar; }
    // Enables (and checks) the items of the "VM" menu from the state; before each opening.
    void validateMenuItems();
    // "Exit Full Screen" while the window is in full screen, else "Enter Full Screen".
    void updateFullScreenMenuItem();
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
    void suspendVM() { m_lifecycle->suspend(); }
    void stopVM() { m_lifecycle->stop(); }
    void terminateVM() { m_lifecycle->terminate(); }

    TerminateReply applicationShouldTerminate() override { return m_lifecycle->shouldTerminate(); }
    void applicationWillTerminate() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }

    bool windowShouldClose() override;
    void windowWillClose() override;

    // ---- Window and window state
    // Builds the VM window once, or shows the VM again in the one there is.
    void createWindow();
    // Shows the window of the running VM in front, full screen when it was left so.
    void presentWindow();
    std::optional<PersistedWindowState> persistedWindowState() const;
    void schedulePersistWindowState();
    void persistFullScreenFlag(bool fullScreen);
    void windowDidResize() override { schedulePersistWindowState(); }
    void windowDidMove() override { schedulePersistWindowState(); }
    void windowWillEnterFullScreen() override;
    void windowDidExitFullScreen() override;

    // ---- Reopening and the drop zone's decisions
    // The application opened again (the library's "activate" command): the window in front, also
    // while the VM still starts, and "Files from Guest" when files wait and it is not shown.
    void applicationShouldHandleReopen();
    void fileTransferDidReceiveFiles(const std::vector<FileWithRelativePath>& files) override;
    void fileTransferDidRequestShareFolders(const std::vector<std::filesystem::path>& folders, bool readOnly,
                                            const std::vector<FileWithRelativePath>& copyFiles) override;

    // ---- Dock icon
    DockIcon& dockIcon() { return *m_dockIcon; }
    // The icon mode of the bundle's record; its picture has been shown since launch.
    void adoptIconMode(const std::optional<std::string>& mode);
    // Shows "icon.png" of the bundle as Dock and file-manager icon, when there is one; from
    // launch on, before the bundle's record is read.
    void loadCustomIcon();
    void handleForegroundAppChange(const std::optional<GuestForegroundApp>& app);
    // Once the guest's front application is no longer followed: the animation and the stack
    // dropped, and in an icon mode "icon.png" shown again.
    void showStillDockIcon();
    // The icon chooser's decision: a live mode follows the guest's front application, a still
    // picture is kept as "icon.png"; both are kept in the record.
    void selectIconMode(const std::optional<QString>& mode, const std::optional<QImage>& icon);
    // The image the Dock shows now; null for the application's own icon.
    const QImage& dockImage() const { return m_dockImage; }
    void setDockImage(const QImage& image);
    const std::optional<std::string>& activeIconMode() const { return m_activeIconMode; }

    // ---- The guest client and the services of a running VM
    // Builds the client and starts the services once the VM runs; nothing without a VM.
    // `continuesSession`: the VM runs on from a suspend (restored, or resumed after a failed save).
    void startServices(bool continuesSession = false);
    // Stops the services and drops them, the client last, showing the still Dock icon again on
    // the way; safe with none started.
    void stopServices();

    // ---- Read access
    State state() const { return m_lifecycle->state(); }
    const std::optional<std::string>& vmBundlePath() const { return m_vmBundleURL; }
    const std::string& vmName() const { return m_vmName; }
    bool bootToRecovery() const { return m_bootToRecovery; }
    bool isUITesting() const { return m_isUITesting; }
    bool ownsLock() const { return m_lifecycle->ownsLock(); }
    HelperWindow* window() const { return m_window.get(); }
    HelperToolbar* helperToolbar() const { return m_toolbarAdapter->toolbar(); }
    HelperToolbarAdapter& toolbarAdapter() const { return *m_toolbarAdapter; }
    // The guest client and the services of the running VM.
    GuestServices& services() const { return *m_services; }
    // The running VM's bundle; none before its start and in the mock window mode.
    const std::optional<kit::VMFileLayout>& layout() const { return m_lifecycle->layout(); }
    // The one writer of the bundle's "config.json" in this process; none before launch.
    const std::shared_ptr<BundleConfigWriter>& configWriter() const { return m_configWriter; }
    StatusOverlay* statusOverlay() const { return m_statusOverlay; }
    FocusableVMView* vmView() const { return m_vmView; }
    std::shared_ptr<platform::VirtualMachine> virtualMachine() const { return m_lifecycle->virtualMachine(); }

    // The menu's Quit and Hide keep their shortcuts unless the VM captures them.
    void applyCaptureQuit(bool enabled);
    void applyCaptureHide(bool enabled);

    // ---- The road out
    void requestTermination();
    // Posts leave asynchronously; this returns once the bus has every post made so far.
    void flushNotifications();
    // The Dock icon's end of the road: the bundle's file-manager icon, and "icon.png" in a live mode.
    void snapshotIconAtEnd();

private:
    platform::DistributedNotificationCenter* center();
    // Builds the toolbar on the window with the menu bar (the VM window and the mock one).
    void installToolbar();

    std::optional<std::string> m_vmBundleURL;
    std::string m_vmName;
    bool m_bootToRecovery = false;
    std::unique_ptr<HelperWindow> m_window;
    std::unique_ptr<HelperToolbarAdapter> m_toolbarAdapter;
    QMenuBar* m_menuBar = nullptr;
    QPointer<QAction> m_quitMenuItem;
    QPointer<QAction> m_hideMenuItem;
    QPointer<QAction> m_fullScreenMenuItem;
    std::unique_ptr<DockIcon> m_dockIcon;
    QImage m_dockImage;
    std::unique_ptr<FileManagerIcon> m_fileManagerIcon;
    FocusableVMView* m_vmView = nullptr;
    bool m_shouldEnterFullScreenOnShow = false;
    // Runs every write of "config.json" by this process, the window state's among them.
    const std::shared_ptr<platform::DispatchQueue> m_windowConfigQueue;
    std::shared_ptr<BundleConfigWriter> m_configWriter;
    std::unique_ptr<WindowStateSaver> m_windowStateSaver;
    bool m_centerLookedUp = false;
    platform::DistributedNotificationCenter* m_center = nullptr;
    StatusOverlay* m_statusOverlay = nullptr;
    bool m_captureQuitEnabled = false;
    bool m_captureHideEnabled = false;
    std::optional<std::string> m_activeIconMode;
    bool m_isUITesting = false;
    // The VM, its state and the bundle's lock.
    std::unique_ptr<VMLifecycle> m_lifecycle;
    // The client and the services of the running VM; all empty while the VM does not run.
    std::unique_ptr<GuestServices> m_services;
};

}  // namespace pelko::helper
