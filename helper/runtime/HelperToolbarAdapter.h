#pragma once
// What the helper does with each decision of the window's toolbar and its popovers, and how the
// toolbar shows the services of the running VM, with the answers it keeps: the clipboard gate on
// focus, new automatic forwards, blocked ports, files queued by the guest and the guest's web
// addresses. Main thread only.

#include "helper/runtime/HelperVMSettings.h"
#include "helper/ui/HelperToolbarDelegate.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelko::helper {

class HelperAppDelegate;
class HelperToolbar;
class HelperWindow;
class PopoverContent;

class HelperToolbarAdapter : public QObject, public HelperToolbarDelegate {
    Q_OBJECT

public:
    // Builds no toolbar; the owner gives the window, the services and the VM's commands.
    explicit HelperToolbarAdapter(HelperAppDelegate& owner);
    ~HelperToolbarAdapter() override;

    HelperToolbar* toolbar() const { return m_toolbar.get(); }
    // Builds the toolbar on the window and wires its popovers (the VM window and the mock one);
    // the mock window's arrangement is the default one and is never saved.
    void install(HelperWindow& window, bool mockWindow);

    // The names the "Files from Guest" popover lists for the guest's queued paths.
    static QStringList queuedFileNames(const std::vector<std::string>& paths);
    void updatePortForwards();
    void updateSharedFolders();
    // The gate of host clipboard copies, each time the window becomes key.
    void handleClipboardOnFocus();
    // `portsPopoverWhenSent` is the Ports popover that was open when the ports were published: an
    // empty map that arrives late closes only that one, never one opened since.
    void handleNewlyForwardedPorts(const std::map<std::uint16_t, std::uint16_t>& ports,
                                   const std::weak_ptr<const PopoverContent>& portsPopoverWhenSent);
    void updateBlockedPortsDisplay(const std::set<std::uint16_t>& blockedPorts);
    // Opens the guest's web addresses, or asks about each, then empties the guest's list.
    void handlePendingURLs(const std::vector<std::string>& urls);

    bool clipboardAlwaysAllowed() const { return m_clipboardAlwaysAllowed; }
    void toggleAlwaysAllowClipboard();
    bool urlAlwaysAllowed() const { return m_urlAlwaysAllowed; }
    void setURLAlwaysAllowed(bool allowed);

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

private:
    // The window's popover manager with its anchors, the VM view's focus and the application's
    // key and mouse routing.
    void setupPopoverManager(HelperWindow& window);
    // Per-VM settings; none in the mock window mode, which stores nothing.
    std::optional<HelperVMSettings> vmSettings() const;
    void openWebAddress(const QString& text) const;
    // Takes an answered address off the guest's list, so a resumed guest does not ask again.
    void forgetAnsweredAddress(const QString& url) const;

    HelperAppDelegate& m_owner;
    std::unique_ptr<HelperToolbar> m_toolbar;
    bool m_clipboardAlwaysAllowed = false;
    std::optional<std::int64_t> m_lastPromptedClipboardChangeCount;
    bool m_urlAlwaysAllowed = false;
};

}  // namespace pelko::helper
