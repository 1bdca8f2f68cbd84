/*
 * Pure callbacks with no state of their own: each one passes the sending toolbar first, so an
 * implementer can answer on that toolbar from inside the call. The calls report one way and return
 * nothing, except the one that adds a port forward, whose result goes back to the sheet that
 * asked. The toolbar calls through a pointer that may be null, and then the decision is dropped.
 * Every callback is pure virtual, so a new one must also be overridden in the test's recording
 * delegate.
 */
#pragma once
// Every user decision of the helper window's toolbar, its menus, popovers and sheets: the toolbar
// decides nothing and reports here; the helper's controller is the one implementer and answers
// through the toolbar's setters.

#include <QImage>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace pelko::helper {

class HelperToolbar;

class HelperToolbarDelegate {
public:
    virtual ~HelperToolbarDelegate() = default;

    virtual void toolbarDidRequestShutDown(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidRequestTerminate(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidDetectNewQueuedFiles(HelperToolbar& toolbar) = 0;
    // The menu sends one of "disabled", "hostToGuest", "guestToHost" or "bidirectional", after the
    // toolbar has already taken the mode over.
    virtual void toolbarDidSelectClipboardSyncMode(HelperToolbar& toolbar, const QString& mode) = 0;
    // As with the Quit, Hide and URL switches below, the toolbar flips its own field first and
    // passes the new value, not the old one.
    virtual void toolbarDidToggleCaptureSystemKeys(HelperToolbar& toolbar, bool enabled) = 0;
    virtual void toolbarDidToggleCaptureQuit(HelperToolbar& toolbar, bool enabled) = 0;
    virtual void toolbarDidToggleCaptureHide(HelperToolbar& toolbar, bool enabled) = 0;
    virtual void toolbarDidToggleOpenURLsAutomatically(HelperToolbar& toolbar, bool enabled) = 0;
    // Nothing on success, else the text to show.
    virtual std::optional<QString> toolbarDidAddPortForward(HelperToolbar& toolbar, std::uint16_t hostPort,
                                                            std::uint16_t guestPort) = 0;
    // The host port alone names the forward to remove; blocking and unblocking go by the guest
    // port instead.
    virtual void toolbarDidRemovePortForward(HelperToolbar& toolbar, std::uint16_t hostPort) = 0;
    virtual void toolbarDidToggleAutoPortMap(HelperToolbar& toolbar, bool enabled) = 0;
    virtual void toolbarDidBlockPort(HelperToolbar& toolbar, std::uint16_t guestPort) = 0;
    virtual void toolbarDidUnblockPort(HelperToolbar& toolbar, std::uint16_t guestPort) = 0;
    virtual void toolbarDidUnblockAllPorts(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidAddSharedFolder(HelperToolbar& toolbar, const QString& path, bool readOnly) = 0;
    virtual void toolbarDidRemoveSharedFolder(HelperToolbar& toolbar, const QUuid& id) = 0;
    // Here the flag comes before the id, unlike the order in the add call.
    virtual void toolbarDidSetSharedFolderReadOnly(HelperToolbar& toolbar, bool readOnly,
                                                   const QUuid& id) = 0;
    virtual void toolbarDidRequestReceiveFiles(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidRequestDenyFiles(HelperToolbar& toolbar) = 0;
    virtual void toolbarClipboardPermissionDidAllowOnce(HelperToolbar& toolbar) = 0;
    virtual void toolbarClipboardPermissionDidDeny(HelperToolbar& toolbar) = 0;
    virtual void toolbarClipboardPermissionDidAlwaysAllow(HelperToolbar& toolbar) = 0;
    virtual void toolbarURLPermissionDidDeny(HelperToolbar& toolbar, const QString& url) = 0;
    virtual void toolbarURLPermissionDidAllowOnce(HelperToolbar& toolbar, const QString& url) = 0;
    virtual void toolbarURLPermissionDidAlwaysAllow(HelperToolbar& toolbar, const QStringList& urls) = 0;
    virtual void toolbarDidRequestIconChooser(HelperToolbar& toolbar) = 0;
    // No mode is a still picture (none for the application's own icon).
    virtual void toolbarDidSelectIconMode(HelperToolbar& toolbar, const std::optional<QString>& mode,
                                          const std::optional<QImage>& icon) = 0;
    // Sent when the editor is asked for while the toolbar has no window to open its own sheet on.
    virtual void toolbarDidRequestPortForwardEditor(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidClosePortForwardPopover(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidCloseQueuedFilesPopover(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidCloseClipboardPermissionPopover(HelperToolbar& toolbar) = 0;
    virtual void toolbarDidCloseURLPermissionPopovers(HelperToolbar& toolbar) = 0;
};

}  // namespace pelko::helper
