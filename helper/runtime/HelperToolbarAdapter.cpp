// The toolbar built on the window, with its popovers, and what the helper does with each of its
// decisions.
#include "helper/runtime/HelperToolbarAdapter.h"

#include "helper/common/HelperLog.h"
#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/PopoverManager.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/desktop/Workspace.h"
#include "platform/settings/UserDefaults.h"
#include "platform/text/ByteText.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace pelko::helper {

namespace {

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

HelperToolbarAdapter::HelperToolbarAdapter(HelperAppDelegate& owner) : m_owner(owner) {}

HelperToolbarAdapter::~HelperToolbarAdapter() {
    // Detaches before the members are destroyed, so the toolbar cannot call back into this object
    // while it is going away. The pointer is null if install() never ran.
    if (m_toolbar)
        m_toolbar->setDelegate(nullptr);
}

// Built afresh on each call from the owner's current bundle path. The handlers below apply a
// change to the running services first and only then store it, so with no settings the change
// still takes effect but lasts no longer than the process.
std::optional<HelperVMSettings> HelperToolbarAdapter::vmSettings() const {
    if (m_owner.isUITesting() || !m_owner.vmBundlePath())
        return std::nullopt;
    // Constructs the settings directly inside the optional from the two arguments.
    return std::optional<HelperVMSettings>(std::in_place, platform::UserDefaults::standard(),
                                           *m_owner.vmBundlePath());
}

// Both outcomes other than success are only logged, so a caller goes on to forget the address
// whether or not it opened. Strict parsing makes a malformed address an invalid URL rather than a
// silently corrected one.
void HelperToolbarAdapter::openWebAddress(const QString& text) const {
    const QUrl url(text, QUrl::StrictMode);
    if (!platform::Workspace::isWebURL(url))
        helperLog(QStringLiteral("PelkoVMHelper: Refused to open guest address that is not http or https: %1")
                      .arg(text));
    else if (!platform::Workspace::openWebURL(url))
        helperLog(QStringLiteral("PelkoVMHelper: Failed to open guest address %1: no application opens it")
                      .arg(text));
}

// The request is answered later through the callback; without a client there is nobody to ask and
// the call does nothing.
void HelperToolbarAdapter::forgetAnsweredAddress(const QString& url) const {
    const auto& client = m_owner.services().client();
    if (!client)
        return;
    // The callback holds its own copy of the address and not this object, so it can still run
    // after the adapter is gone.
    client->forgetPendingURL(url.toStdString(), [url](platform::Result<void> result) {
        if (!result.ok())
            helperLog(QStringLiteral("PelkoVMHelper: The guest still holds answered address %1: %2")
                          .arg(url, platform::textOfBytes(result.errorMessage())));
    });
}

// The toolbar gets its delegate and window before it is added, and the popover manager comes last
// because its setup needs m_toolbar to exist. A second call would replace the toolbar.
void HelperToolbarAdapter::install(HelperWindow& window, bool mockWindow) {
    m_toolbar = std::make_unique<HelperToolbar>();
    m_toolbar->setDelegate(this);
    m_toolbar->setWindow(&window);
    window.addToolBar(Qt::TopToolBarArea, m_toolbar->toolbar());
    // The mock window writes no setting, the arrangement included.
    if (mockWindow)
        m_toolbar->setItemIdentifiers(HelperToolbar::defaultItemIdentifiers());
    else
        m_toolbar->enableConfigurationAutosaving();
    setupPopoverManager(window);
}

void HelperToolbarAdapter::setupPopoverManager(HelperWindow& window) {
    auto manager = std::make_unique<PopoverManager>(&window);
    // The resolver is stored in the manager and may be asked late, so it follows the toolbar
    // through a guarded pointer and gives no anchor once the toolbar is destroyed.
    const QPointer<HelperToolbar> toolbar = m_toolbar.get();
    manager->setAnchorViewResolver([toolbar](const QString& identifier) -> QWidget* {
        return toolbar ? toolbar->anchorView(identifier) : nullptr;
    });
    // The manager belongs to the toolbar, which this object owns.
    manager->setOnActiveStateChanged([this](bool active) {
        // Looked up at each change rather than captured, since there may be no VM view at that
        // moment.
        FocusableVMView* view = m_owner.vmView();
        if (!view)
            return;
        // While a popover is shown or waiting the VM view leaves the keyboard to it.
        view->setSuspendKeyboardCapture(active);
        // Only the end of popover activity returns the focus; taking it at the start would pull
        // the keyboard away from the popover.
        if (!active)
            view->setFocus(Qt::OtherFocusReason);
    });
    // The key and mouse routing must be taken from the manager before it is moved into the toolbar
    // below, as the local pointer is null after the move.
    if (auto* application = HelperApplication::instance()) {
        application->setPopoverKeyHandler(manager->keyRouting());
        application->setPopoverMouseHandler(manager->mouseRouting());
    }
    m_toolbar->setPopoverManager(std::move(manager));
}

// Switching it on passes the current host clipboard to the sync service at once instead of waiting
// for the next focus; switching it off only makes the next focus ask again. The choice is kept in
// memory and is not written to the settings.
void HelperToolbarAdapter::toggleAlwaysAllowClipboard() {
    m_clipboardAlwaysAllowed = !m_clipboardAlwaysAllowed;
    if (m_clipboardAlwaysAllowed && m_owner.services().clipboardSyncService())
        m_owner.services().clipboardSyncService()->windowDidBecomeKey();
}

// Sets the flag and the toolbar's display of it without storing anything, unlike
// toolbarDidToggleOpenURLsAutomatically, which stores the choice.
void HelperToolbarAdapter::setURLAlwaysAllowed(bool allowed) {
    m_urlAlwaysAllowed = allowed;
    if (m_toolbar)
        m_toolbar->setOpenURLsAutomaticallyEnabled(allowed);
}

// ---- The toolbar's decisions

void HelperToolbarAdapter::toolbarDidRequestShutDown(HelperToolbar&) {
    m_owner.stopVM();
}

void HelperToolbarAdapter::toolbarDidRequestTerminate(HelperToolbar&) {
    m_owner.terminateVMAction();
}

void HelperToolbarAdapter::toolbarDidSelectClipboardSyncMode(HelperToolbar&, const QString& text) {
    // An unknown mode text ends here, before the service, the toolbar or the settings have
    // changed.
    const auto mode = kit::ClipboardSyncMode::fromRawValue(text.toStdString());
    if (!mode)
        return;
    if (m_owner.services().clipboardSyncService())
        m_owner.services().clipboardSyncService()->setSyncMode(*mode);
    if (m_toolbar)
        m_toolbar->setClipboardSyncMode(text);
    // Turning sync off also withdraws the standing permission, so turning it on again later starts
    // with a question and not with silent copying.
    if (*mode == kit::ClipboardSyncMode::disabled)
        m_clipboardAlwaysAllowed = false;
    if (auto settings = vmSettings())
        settings->setClipboardSyncMode(*mode);
    helperLog(QStringLiteral("PelkoVMHelper: Clipboard sync mode changed to %1").arg(text));
}

void HelperToolbarAdapter::toolbarDidToggleCaptureSystemKeys(HelperToolbar&, bool enabled) {
    // The view may be absent; the choice is stored all the same when there are settings.
    if (m_owner.vmView())
        m_owner.vmView()->setCapturesSystemKeys(enabled);
    if (auto settings = vmSettings())
        settings->setCaptureSystemKeys(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Capture inputs changed to %1").arg(boolText(enabled)));
}

void HelperToolbarAdapter::toolbarDidToggleCaptureQuit(HelperToolbar&, bool enabled) {
    m_owner.applyCaptureQuit(enabled);
    if (auto settings = vmSettings())
        settings->setCaptureQuit(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Capture quit changed to %1").arg(boolText(enabled)));
}

void HelperToolbarAdapter::toolbarDidToggleCaptureHide(HelperToolbar&, bool enabled) {
    m_owner.applyCaptureHide(enabled);
    if (auto settings = vmSettings())
        settings->setCaptureHide(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Capture hide changed to %1").arg(boolText(enabled)));
}

void HelperToolbarAdapter::toolbarDidToggleOpenURLsAutomatically(HelperToolbar&, bool enabled) {
    // The flag is read by handlePendingURLs, so the change applies from the next batch of guest
    // addresses; popovers already waiting are not touched here.
    m_urlAlwaysAllowed = enabled;
    if (auto settings = vmSettings())
        settings->setOpenURLsAutomatically(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Open URLs automatically changed to %1").arg(boolText(enabled)));
}

// Gives no value on success and otherwise the text of the failure, which goes back to the toolbar.
std::optional<QString> HelperToolbarAdapter::toolbarDidAddPortForward(HelperToolbar&, std::uint16_t hostPort,
                                                                      std::uint16_t guestPort) {
    if (!m_owner.services().portForwardService()) {
        helperLog(QStringLiteral("PelkoVMHelper: Port forwarding not available"));
        return QStringLiteral("Port forwarding not available");
    }
    try {
        // Each forward gets a new id and starts enabled. A refusal arrives as an exception and
        // leaves through the catch block, so a failed forward is neither shown, stored nor
        // reported to the automatic mapping.
        m_owner.services().portForwardService()->addForward({QUuid::createUuid(), hostPort, guestPort, true});
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to add port forward: %1")
                      .arg(platform::textOfBytes(error.what())));
        return QString::fromUtf8(error.what());
    }
    // These steps follow the change to the service, because the displayed list, the stored list
    // and the set of manual ports are all to include the new forward. The automatic mapping is
    // given the whole manual set again, not just the added port.
    updatePortForwards();
    m_owner.services().persistPortForwards();
    if (m_owner.services().autoPortMapService())
        m_owner.services().autoPortMapService()->updateManualPorts(m_owner.services().manualPortSet());
    helperLog(QStringLiteral("PelkoVMHelper: Added port forward %1 -> %2").arg(hostPort).arg(guestPort));
    return std::nullopt;
}

// A forward is identified by its host port alone. The steps after the removal are the same as
// after an addition, so the display, the stored list and the automatic mapping's view of manual
// ports stay in line.
void HelperToolbarAdapter::toolbarDidRemovePortForward(HelperToolbar&, std::uint16_t hostPort) {
    if (m_owner.services().portForwardService())
        m_owner.services().portForwardService()->removeForward(hostPort);
    updatePortForwards();
    m_owner.services().persistPortForwards();
    if (m_owner.services().autoPortMapService())
        m_owner.services().autoPortMapService()->updateManualPorts(m_owner.services().manualPortSet());
    helperLog(QStringLiteral("PelkoVMHelper: Removed port forward with host port %1").arg(hostPort));
}

void HelperToolbarAdapter::toolbarDidToggleAutoPortMap(HelperToolbar&, bool enabled) {
    if (m_owner.services().autoPortMapService())
        m_owner.services().autoPortMapService()->setEnabled(enabled);
    if (auto settings = vmSettings())
        settings->setAutoPortMap(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Auto port map changed to %1").arg(boolText(enabled)));
    // Only switching off has something to clear: the popover about new forwards, the blocked ports
    // and the automatic rows in the list. The service is switched off first, so the rebuilt list
    // shows its state after the change.
    if (enabled)
        return;
    if (m_toolbar) {
        m_toolbar->closePortForwardPermissionPopover();
        m_toolbar->setBlockedPortDescriptions({});
    }
    updatePortForwards();
}

void HelperToolbarAdapter::toolbarDidBlockPort(HelperToolbar&, std::uint16_t guestPort) {
    if (m_owner.services().autoPortMapService())
        m_owner.services().autoPortMapService()->blockPort(guestPort);
    // The list is rebuilt from the services after the block, so it shows whatever forwards are
    // still active.
    updatePortForwards();
}

void HelperToolbarAdapter::toolbarDidUnblockPort(HelperToolbar&, std::uint16_t guestPort) {
    if (m_owner.services().autoPortMapService())
        m_owner.services().autoPortMapService()->unblockPort(guestPort);
}

void HelperToolbarAdapter::toolbarDidUnblockAllPorts(HelperToolbar&) {
    if (m_owner.services().autoPortMapService())
        m_owner.services().autoPortMapService()->unblockAll();
}

void HelperToolbarAdapter::toolbarDidAddSharedFolder(HelperToolbar&, const QString& path, bool readOnly) {
    if (m_owner.services().folderShareService())
        m_owner.services().folderShareService()->addFolder(
            {QUuid::createUuid(), path.toStdString(), readOnly});
    updateSharedFolders();
    m_owner.services().persistSharedFolders();
    helperLog(QStringLiteral("PelkoVMHelper: Added shared folder %1").arg(path));
}

void HelperToolbarAdapter::toolbarDidRemoveSharedFolder(HelperToolbar&, const QUuid& id) {
    if (m_owner.services().folderShareService())
        m_owner.services().folderShareService()->removeFolder(id);
    // The service changes first, then the toolbar is refilled from it and the list is stored, so
    // both reflect the removal.
    updateSharedFolders();
    m_owner.services().persistSharedFolders();
    // The id is logged without braces and in capitals, for example {ab12...} as AB12....
    helperLog(QStringLiteral("PelkoVMHelper: Removed shared folder with id %1")
                  .arg(id.toString(QUuid::WithoutBraces).toUpper()));
}

void HelperToolbarAdapter::toolbarDidSetSharedFolderReadOnly(HelperToolbar&, bool readOnly, const QUuid& id) {
    if (m_owner.services().folderShareService())
        m_owner.services().folderShareService()->setReadOnly(id, readOnly);
    updateSharedFolders();
    m_owner.services().persistSharedFolders();
    helperLog(QStringLiteral("PelkoVMHelper: Set shared folder %1 readOnly=%2")
                  .arg(id.toString(QUuid::WithoutBraces).toUpper(), boolText(readOnly)));
}

void HelperToolbarAdapter::toolbarDidRequestReceiveFiles(HelperToolbar&) {
    // The log tells whether the service was there, since without it the request has no other
    // effect.
    helperLog(QStringLiteral("PelkoVMHelper: toolbarDidRequestReceiveFiles called, fileTransferService=%1")
                  .arg(m_owner.services().fileTransferService() ? "present" : "NIL"));
    if (m_owner.services().fileTransferService())
        m_owner.services().fileTransferService()->fetchAllGuestFiles();
}

void HelperToolbarAdapter::toolbarDidRequestDenyFiles(HelperToolbar&) {
    if (m_owner.services().fileTransferService())
        m_owner.services().fileTransferService()->clearGuestFileQueue();
}

// The names come from the service's whole queue, not only from the newly arrived files, so the
// popover's list is replaced and not extended.
void HelperToolbarAdapter::toolbarDidDetectNewQueuedFiles(HelperToolbar&) {
    if (m_owner.isUITesting())
        return;
    const QStringList names =
        m_owner.services().fileTransferService()
            ? queuedFileNames(m_owner.services().fileTransferService()->queuedGuestFilePaths())
            : QStringList();
    helperLog(
        QStringLiteral("PelkoVMHelper: toolbarDidDetectNewQueuedFiles \u2014 %1 file(s) from event stream")
            .arg(names.size()));
    if (!m_toolbar)
        return;
    m_toolbar->setQueuedFileNames(names);
    // The popover opens 200 ms later, after the names are set. With this object as the timer's
    // context, the call is dropped if the adapter is destroyed meanwhile, and the toolbar is
    // tested again when the timer fires.
    QTimer::singleShot(200, this, [this] {
        if (m_toolbar)
            m_toolbar->showQueuedFilesPopover();
    });
}

void HelperToolbarAdapter::toolbarClipboardPermissionDidAllowOnce(HelperToolbar&) {
    // Marks this host copy as answered, so handleClipboardOnFocus does not ask about it again. If
    // the count is 41 now, another focus at 41 stays quiet, while a new copy that makes it 42 can
    // prompt.
    m_lastPromptedClipboardChangeCount = platform::Pasteboard::general().changeCount();
    if (m_owner.services().clipboardSyncService())
        m_owner.services().clipboardSyncService()->windowDidBecomeKey();
}

void HelperToolbarAdapter::toolbarClipboardPermissionDidDeny(HelperToolbar&) {
    // A denial records the count and sends nothing; it covers this one copy and leaves the sync
    // mode as it is.
    m_lastPromptedClipboardChangeCount = platform::Pasteboard::general().changeCount();
}

void HelperToolbarAdapter::toolbarClipboardPermissionDidAlwaysAllow(HelperToolbar&) {
    m_lastPromptedClipboardChangeCount = platform::Pasteboard::general().changeCount();
    // From now on handleClipboardOnFocus goes straight to the service without comparing counts.
    // The current copy is sent right away below.
    m_clipboardAlwaysAllowed = true;
    if (m_owner.services().clipboardSyncService())
        m_owner.services().clipboardSyncService()->windowDidBecomeKey();
}

void HelperToolbarAdapter::toolbarURLPermissionDidDeny(HelperToolbar&, const QString& url) {
    // Two lists are involved: the client is asked to forget this one address, and the event stream
    // service then drops all its pending ones.
    forgetAnsweredAddress(url);
    if (m_owner.services().eventStreamService())
        m_owner.services().eventStreamService()->clearPendingURLs();
}

void HelperToolbarAdapter::toolbarURLPermissionDidAllowOnce(HelperToolbar&, const QString& url) {
    openWebAddress(url);
    forgetAnsweredAddress(url);
    if (m_owner.services().eventStreamService())
        m_owner.services().eventStreamService()->clearPendingURLs();
}

void HelperToolbarAdapter::toolbarURLPermissionDidAlwaysAllow(HelperToolbar&, const QStringList& urls) {
    // The flag is set before the waiting addresses are opened, so a batch arriving later is opened
    // without a question. The toolbar and the settings follow the same choice.
    m_urlAlwaysAllowed = true;
    if (m_toolbar)
        m_toolbar->setOpenURLsAutomaticallyEnabled(true);
    if (auto settings = vmSettings())
        settings->setOpenURLsAutomatically(true);
    helperLog(QStringLiteral("PelkoVMHelper: Opening %1 waiting guest address(es) and every later one")
                  .arg(urls.size()));
    // Each address is forgotten individually, while the pending list is cleared once after the
    // loop. An address that is refused or fails to open is forgotten too.
    for (const QString& url : urls) {
        openWebAddress(url);
        forgetAnsweredAddress(url);
    }
    if (m_owner.services().eventStreamService())
        m_owner.services().eventStreamService()->clearPendingURLs();
}

void HelperToolbarAdapter::toolbarDidRequestIconChooser(HelperToolbar&) {
    if (m_toolbar)
        m_toolbar->showIconChooserPopover(m_owner.configWriter());
}

void HelperToolbarAdapter::toolbarDidSelectIconMode(HelperToolbar&, const std::optional<QString>& mode,
                                                    const std::optional<QImage>& icon) {
    m_owner.selectIconMode(mode, icon);
}

void HelperToolbarAdapter::toolbarDidRequestPortForwardEditor(HelperToolbar&) {
    helperLog(QStringLiteral("PelkoVMHelper: Port forward editor requested"));
}

void HelperToolbarAdapter::toolbarDidClosePortForwardPopover(HelperToolbar&) {
    // Closing the popover is passed to the service as the acknowledgement of its new forwards.
    if (m_owner.services().autoPortMapService())
        m_owner.services().autoPortMapService()->acknowledgeNewlyForwarded();
}

}  // namespace pelko::helper
