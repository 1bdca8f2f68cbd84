// What the controller does with each decision of the window's toolbar, menus, popovers and drop
// zone, and with the service state that needs a user's answer: the clipboard gate on focus, new
// automatic forwards, blocked ports, files queued by the guest and the guest's web addresses.
#include "helper/runtime/HelperAppDelegate.h"

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HelperApplication.h"
#include "helper/runtime/HelperLog.h"
#include "helper/ui/FocusableVMView.h"
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/HelperWindow.h"
#include "helper/ui/PopoverManager.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/files/Workspace.h"

#include <QAction>
#include <QTimer>
#include <QUrl>

namespace pelko::helper {

namespace {

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

std::optional<HelperVMSettings> HelperAppDelegate::vmSettings() const {
    if (m_isUITesting || !m_vmBundleURL)
        return std::nullopt;
    return std::optional<HelperVMSettings>(std::in_place, platform::UserDefaults::standard(), *m_vmBundleURL);
}

void HelperAppDelegate::openWebAddress(const QString& text) const {
    const QUrl url(text, QUrl::StrictMode);
    if (!platform::Workspace::isWebURL(url))
        helperLog(QStringLiteral("PelkoVMHelper: Refused to open guest address that is not http or https: %1")
                      .arg(text));
    else if (!platform::Workspace::openWebURL(url))
        helperLog(QStringLiteral("PelkoVMHelper: Failed to open guest address %1: no application opens it")
                      .arg(text));
}

void HelperAppDelegate::setupPopoverManager() {
    auto manager = std::make_unique<PopoverManager>(m_window.get());
    const QPointer<HelperToolbar> toolbar = m_helperToolbar.get();
    manager->setAnchorViewResolver([toolbar](const QString& identifier) -> QWidget* {
        return toolbar ? toolbar->anchorView(identifier) : nullptr;
    });
    const QPointer<HelperAppDelegate> self = this;
    manager->setOnActiveStateChanged([self](bool active) {
        if (!self || !self->m_vmView)
            return;
        // While a popover is shown or waiting the VM view leaves the keyboard to it.
        self->m_vmView->setSuspendKeyboardCapture(active);
        if (!active)
            self->m_vmView->setFocus(Qt::OtherFocusReason);
    });
    if (auto* application = HelperApplication::instance()) {
        application->setPopoverKeyHandler(manager->keyRouting());
        application->setPopoverMouseHandler(manager->mouseRouting());
    }
    m_helperToolbar->setPopoverManager(std::move(manager));
}

// ---- The toolbar's decisions

void HelperAppDelegate::toolbarDidRequestShutDown(HelperToolbar&) {
    stopVM();
}

void HelperAppDelegate::toolbarDidRequestTerminate(HelperToolbar&) {
    terminateVMAction();
}

void HelperAppDelegate::toolbarDidSelectClipboardSyncMode(HelperToolbar&, const QString& text) {
    const auto mode = kit::ClipboardSyncMode::fromRawValue(text.toStdString());
    if (!mode)
        return;
    if (m_clipboardSyncService)
        m_clipboardSyncService->setSyncMode(*mode);
    if (m_helperToolbar)
        m_helperToolbar->setClipboardSyncMode(text);
    if (*mode == kit::ClipboardSyncMode::disabled)
        m_clipboardAlwaysAllowed = false;
    if (auto settings = vmSettings())
        settings->setClipboardSyncMode(*mode);
    helperLog(QStringLiteral("PelkoVMHelper: Clipboard sync mode changed to %1").arg(text));
}

void HelperAppDelegate::toolbarDidToggleCaptureSystemKeys(HelperToolbar&, bool enabled) {
    if (m_vmView)
        m_vmView->setCapturesSystemKeys(enabled);
    if (auto settings = vmSettings())
        settings->setCaptureSystemKeys(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Capture inputs changed to %1").arg(boolText(enabled)));
}

void HelperAppDelegate::applyCaptureQuit(bool enabled) {
    m_captureQuitEnabled = enabled;
    if (auto* application = HelperApplication::instance())
        application->setCaptureQuitEnabled(enabled);
    if (m_quitMenuItem)
        m_quitMenuItem->setShortcut(enabled ? QKeySequence() : QKeySequence(QStringLiteral("Ctrl+Q")));
}

void HelperAppDelegate::applyCaptureHide(bool enabled) {
    m_captureHideEnabled = enabled;
    if (auto* application = HelperApplication::instance())
        application->setCaptureHideEnabled(enabled);
    if (m_hideMenuItem)
        m_hideMenuItem->setShortcut(enabled ? QKeySequence() : QKeySequence(QStringLiteral("Ctrl+H")));
}

void HelperAppDelegate::toolbarDidToggleCaptureQuit(HelperToolbar&, bool enabled) {
    applyCaptureQuit(enabled);
    if (auto settings = vmSettings())
        settings->setCaptureQuit(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Capture quit changed to %1").arg(boolText(enabled)));
}

void HelperAppDelegate::toolbarDidToggleCaptureHide(HelperToolbar&, bool enabled) {
    applyCaptureHide(enabled);
    if (auto settings = vmSettings())
        settings->setCaptureHide(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Capture hide changed to %1").arg(boolText(enabled)));
}

void HelperAppDelegate::toolbarDidToggleOpenURLsAutomatically(HelperToolbar&, bool enabled) {
    m_urlAlwaysAllowed = enabled;
    if (auto settings = vmSettings())
        settings->setOpenURLsAutomatically(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Open URLs automatically changed to %1").arg(boolText(enabled)));
}

std::optional<QString> HelperAppDelegate::toolbarDidAddPortForward(HelperToolbar&, std::uint16_t hostPort,
                                                                   std::uint16_t guestPort) {
    if (!m_portForwardService) {
        helperLog(QStringLiteral("PelkoVMHelper: Port forwarding not available"));
        return QStringLiteral("Port forwarding not available");
    }
    try {
        m_portForwardService->addForward({QUuid::createUuid(), hostPort, guestPort, true});
    } catch (const std::exception& error) {
        helperLog(QStringLiteral("PelkoVMHelper: Failed to add port forward: %1").arg(error.what()));
        return QString::fromUtf8(error.what());
    }
    updateToolbarPortForwards();
    persistPortForwards();
    if (m_autoPortMapService)
        m_autoPortMapService->updateManualPorts(manualPortSet());
    helperLog(QStringLiteral("PelkoVMHelper: Added port forward %1 -> %2").arg(hostPort).arg(guestPort));
    return std::nullopt;
}

void HelperAppDelegate::toolbarDidRemovePortForward(HelperToolbar&, std::uint16_t hostPort) {
    if (m_portForwardService)
        m_portForwardService->removeForward(hostPort);
    updateToolbarPortForwards();
    persistPortForwards();
    if (m_autoPortMapService)
        m_autoPortMapService->updateManualPorts(manualPortSet());
    helperLog(QStringLiteral("PelkoVMHelper: Removed port forward with host port %1").arg(hostPort));
}

void HelperAppDelegate::toolbarDidToggleAutoPortMap(HelperToolbar&, bool enabled) {
    if (m_autoPortMapService)
        m_autoPortMapService->setEnabled(enabled);
    if (auto settings = vmSettings())
        settings->setAutoPortMap(enabled);
    helperLog(QStringLiteral("PelkoVMHelper: Auto port map changed to %1").arg(boolText(enabled)));
    if (enabled)
        return;
    if (m_helperToolbar) {
        m_helperToolbar->closePortForwardPermissionPopover();
        m_helperToolbar->setBlockedPortDescriptions({});
    }
    updateToolbarPortForwards();
}

void HelperAppDelegate::toolbarDidBlockPort(HelperToolbar&, std::uint16_t guestPort) {
    if (m_autoPortMapService)
        m_autoPortMapService->blockPort(guestPort);
    updateToolbarPortForwards();
}

void HelperAppDelegate::toolbarDidUnblockPort(HelperToolbar&, std::uint16_t guestPort) {
    if (m_autoPortMapService)
        m_autoPortMapService->unblockPort(guestPort);
}

void HelperAppDelegate::toolbarDidUnblockAllPorts(HelperToolbar&) {
    if (m_autoPortMapService)
        m_autoPortMapService->unblockAll();
}

void HelperAppDelegate::toolbarDidAddSharedFolder(HelperToolbar&, const QString& path, bool readOnly) {
    if (m_folderShareService)
        m_folderShareService->addFolder({QUuid::createUuid(), path.toStdString(), readOnly});
    updateToolbarSharedFolders();
    persistSharedFolders();
    helperLog(QStringLiteral("PelkoVMHelper: Added shared folder %1").arg(path));
}

void HelperAppDelegate::toolbarDidRemoveSharedFolder(HelperToolbar&, const QUuid& id) {
    if (m_folderShareService)
        m_folderShareService->removeFolder(id);
    updateToolbarSharedFolders();
    persistSharedFolders();
    helperLog(QStringLiteral("PelkoVMHelper: Removed shared folder with id %1")
                  .arg(id.toString(QUuid::WithoutBraces).toUpper()));
}

void HelperAppDelegate::toolbarDidSetSharedFolderReadOnly(HelperToolbar&, bool readOnly, const QUuid& id) {
    if (m_folderShareService)
        m_folderShareService->setReadOnly(id, readOnly);
    updateToolbarSharedFolders();
    persistSharedFolders();
    helperLog(QStringLiteral("PelkoVMHelper: Set shared folder %1 readOnly=%2")
                  .arg(id.toString(QUuid::WithoutBraces).toUpper(), boolText(readOnly)));
}

void HelperAppDelegate::toolbarDidRequestReceiveFiles(HelperToolbar&) {
    helperLog(QStringLiteral("PelkoVMHelper: toolbarDidRequestReceiveFiles called, fileTransferService=%1")
                  .arg(m_fileTransferService ? "present" : "NIL"));
    if (m_fileTransferService)
        m_fileTransferService->fetchAllGuestFiles();
}

void HelperAppDelegate::toolbarDidRequestDenyFiles(HelperToolbar&) {
    if (m_fileTransferService)
        m_fileTransferService->clearGuestFileQueue();
}

void HelperAppDelegate::toolbarDidDetectNewQueuedFiles(HelperToolbar&) {
    if (m_isUITesting)
        return;
    const QStringList names = m_fileTransferService
                                  ? queuedFileNames(m_fileTransferService->queuedGuestFilePaths())
                                  : QStringList();
    helperLog(
        QStringLiteral("PelkoVMHelper: toolbarDidDetectNewQueuedFiles \u2014 %1 file(s) from event stream")
            .arg(names.size()));
    if (!m_helperToolbar)
        return;
    m_helperToolbar->setQueuedFileNames(names);
    const QPointer<HelperAppDelegate> self = this;
    QTimer::singleShot(200, this, [self] {
        if (self && self->m_helperToolbar)
            self->m_helperToolbar->showQueuedFilesPopover();
    });
}

void HelperAppDelegate::toolbarClipboardPermissionDidAllowOnce(HelperToolbar&) {
    m_lastPromptedClipboardChangeCount = platform::Pasteboard::general().changeCount();
    if (m_clipboardSyncService)
        m_clipboardSyncService->windowDidBecomeKey();
}

void HelperAppDelegate::toolbarClipboardPermissionDidDeny(HelperToolbar&) {
    m_lastPromptedClipboardChangeCount = platform::Pasteboard::general().changeCount();
}

void HelperAppDelegate::toolbarClipboardPermissionDidAlwaysAllow(HelperToolbar&) {
    m_lastPromptedClipboardChangeCount = platform::Pasteboard::general().changeCount();
    m_clipboardAlwaysAllowed = true;
    if (m_clipboardSyncService)
        m_clipboardSyncService->windowDidBecomeKey();
}

void HelperAppDelegate::toolbarURLPermissionDidDeny(HelperToolbar&, const QString&) {
    if (m_eventStreamService)
        m_eventStreamService->clearPendingURLs();
}

void HelperAppDelegate::toolbarURLPermissionDidAllowOnce(HelperToolbar&, const QString& url) {
    openWebAddress(url);
    if (m_eventStreamService)
        m_eventStreamService->clearPendingURLs();
}

void HelperAppDelegate::toolbarURLPermissionDidAlwaysAllow(HelperToolbar&, const QStringList& urls) {
    m_urlAlwaysAllowed = true;
    if (m_helperToolbar)
        m_helperToolbar->setOpenURLsAutomaticallyEnabled(true);
    if (auto settings = vmSettings())
        settings->setOpenURLsAutomatically(true);
    helperLog(QStringLiteral("PelkoVMHelper: Opening %1 waiting guest address(es) and every later one")
                  .arg(urls.size()));
    for (const QString& url : urls)
        openWebAddress(url);
    if (m_eventStreamService)
        m_eventStreamService->clearPendingURLs();
}

void HelperAppDelegate::toolbarDidRequestIconChooser(HelperToolbar&) {
    if (m_helperToolbar)
        m_helperToolbar->showIconChooserPopover(m_configWriter);
}

void HelperAppDelegate::toolbarDidRequestPortForwardEditor(HelperToolbar&) {
    helperLog(QStringLiteral("PelkoVMHelper: Port forward editor requested"));
}

void HelperAppDelegate::toolbarDidClosePortForwardPopover(HelperToolbar&) {
    if (m_autoPortMapService)
        m_autoPortMapService->acknowledgeNewlyForwarded();
}

// ---- Service state that needs an answer

void HelperAppDelegate::handleClipboardOnFocus() {
    if (!m_clipboardSyncService || m_clipboardSyncService->syncMode() == kit::ClipboardSyncMode::disabled)
        return;
    auto& pasteboard = platform::Pasteboard::general();
    const bool hasContent = pasteboard.data(platform::Pasteboard::Type::png) ||
                            pasteboard.data(platform::Pasteboard::Type::tiff) ||
                            !pasteboard.string().value_or(std::string()).empty();
    if (!hasContent)
        return;
    if (m_clipboardAlwaysAllowed) {
        m_clipboardSyncService->windowDidBecomeKey();
        return;
    }
    const std::int64_t count = pasteboard.changeCount();
    if (m_lastPromptedClipboardChangeCount != count &&
        count != m_clipboardSyncService->lastHostChangeCount() && m_helperToolbar)
        m_helperToolbar->showClipboardPermissionPopover();
}

void HelperAppDelegate::handleNewlyForwardedPorts(
    const std::map<std::uint16_t, std::uint16_t>& ports,
    const std::weak_ptr<const PopoverContent>& portsPopoverWhenSent) {
    if (!m_helperToolbar)
        return;
    if (ports.empty()) {
        m_helperToolbar->closePortForwardPermissionPopover(portsPopoverWhenSent);
        return;
    }
    std::vector<HelperToolbar::PortMapping> mappings;
    for (const auto& [guest, host] : ports) {
        std::optional<std::string> processName;
        if (m_autoPortMapService)
            if (const auto found = m_autoPortMapService->processNames().find(guest);
                found != m_autoPortMapService->processNames().end())
                processName = found->second;
        mappings.push_back({guest, host, processName});
    }
    if (m_helperToolbar->isPortForwardPermissionPopoverShown()) {
        m_helperToolbar->addPortForwardPermissionMappings(mappings);
        return;
    }
    m_helperToolbar->showPortForwardNotificationPopover();
    m_helperToolbar->setPortForwardPermissionMappings(mappings);
}

void HelperAppDelegate::updateBlockedPortsDisplay(const std::set<std::uint16_t>& blockedPorts) {
    QStringList descriptions;
    for (const std::uint16_t port : blockedPorts)
        descriptions << QStringLiteral("localhost:%1").arg(port);
    if (m_helperToolbar)
        m_helperToolbar->setBlockedPortDescriptions(descriptions);
}

void HelperAppDelegate::handlePendingURLs(const std::vector<std::string>& urls) {
    if (urls.empty())
        return;
    for (const auto& text : urls) {
        const QString url = QString::fromStdString(text);
        if (!platform::Workspace::isWebURL(QUrl(url, QUrl::StrictMode))) {
            helperLog(
                QStringLiteral("PelkoVMHelper: Refused to open guest address that is not http or https: %1")
                    .arg(url));
            continue;
        }
        if (m_urlAlwaysAllowed)
            openWebAddress(url);
        else if (m_helperToolbar && !m_helperToolbar->showURLPermissionPopover(url))
            helperLog(
                QStringLiteral("PelkoVMHelper: Dropped guest address already waiting or over the limit: %1")
                    .arg(url));
    }
    if (m_eventStreamService)
        m_eventStreamService->clearPendingURLs();
}

void HelperAppDelegate::applicationShouldHandleReopen() {
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
    if (m_helperToolbar && m_helperToolbar->queuedFileCount() > 0)
        m_helperToolbar->showQueuedFilesPopover();
}

// ---- The drop zone's decisions

void HelperAppDelegate::fileTransferDidReceiveFiles(const std::vector<FileWithRelativePath>& files) {
    helperLog(QStringLiteral("PelkoVMHelper: Sending %1 file(s) to guest").arg(files.size()));
    if (m_fileTransferService)
        m_fileTransferService->sendFiles(files);
}

void HelperAppDelegate::fileTransferDidRequestShareFolders(
    const std::vector<std::filesystem::path>& folders, bool readOnly,
    const std::vector<FileWithRelativePath>& copyFiles) {
    for (const auto& folder : folders) {
        if (m_folderShareService)
            m_folderShareService->addFolder({QUuid::createUuid(), folder.string(), readOnly});
        helperLog(QStringLiteral("PelkoVMHelper: Shared folder via drag: %1")
                      .arg(QString::fromStdString(folder.string())));
    }
    updateToolbarSharedFolders();
    persistSharedFolders();
    if (m_pelkoClient) {
        const auto client = m_pelkoClient;
        platform::DispatchQueue::main().async([client] {
            client->openPath("/Volumes/My Shared Files", [](platform::Result<void> result) {
                if (result.ok())
                    helperLog(QStringLiteral("PelkoVMHelper: Opened /Volumes/My Shared Files in guest"));
                else
                    helperLog(QStringLiteral("PelkoVMHelper: Failed to open shared files in guest: %1")
                                  .arg(QString::fromStdString(result.errorMessage())));
            });
        });
    }
    if (!copyFiles.empty()) {
        helperLog(QStringLiteral("PelkoVMHelper: Sending %1 loose file(s) to guest").arg(copyFiles.size()));
        if (m_fileTransferService)
            m_fileTransferService->sendFiles(copyFiles);
    }
}

}  // namespace pelko::helper
