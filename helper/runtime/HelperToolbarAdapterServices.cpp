// How the toolbar shows the services of the running VM, and the service state that needs a
// user's answer: the clipboard gate on focus, new automatic forwards, blocked ports and the guest's
// web addresses.
#include "helper/runtime/HelperToolbarAdapter.h"

#include "helper/common/HelperLog.h"
#include "helper/runtime/HelperAppDelegate.h"
#include "helper/ui/HelperToolbar.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/desktop/Workspace.h"

#include <QUrl>

#include <filesystem>

namespace pelko::helper {

// Keeps the last component of each path, so /home/user/report.pdf becomes report.pdf. Order and
// duplicates are kept: two files of the same name in different folders give two equal entries. A
// path ending in a slash gives an empty name.
QStringList HelperToolbarAdapter::queuedFileNames(const std::vector<std::string>& paths) {
    QStringList names;
    for (const auto& path : paths)
        names << QString::fromStdString(std::filesystem::path(path).filename().string());
    return names;
}

void HelperToolbarAdapter::updatePortForwards() {
    // Without the service the toolbar is emptied, so no forwards of an earlier state stay on show.
    if (!m_owner.services().portForwardService()) {
        if (m_toolbar)
            m_toolbar->setPortForwardEntries({});
        return;
    }
    // Without automatic mapping the set is empty and every forward counts as manual.
    const auto automatic = m_owner.services().autoPortMapService()
                               ? m_owner.services().autoPortMapService()->autoMappedHostPorts()
                               : std::set<std::uint16_t>();
    std::vector<PortForwardEntry> entries;
    QStringList rows;
    for (const auto& forward : m_owner.services().portForwardService()->activeForwards()) {
        PortForwardEntry entry{.hostPort = forward.hostPort,
                               .guestPort = forward.guestPort,
                               .enabled = forward.enabled,
                               .isAutoMapped = automatic.contains(forward.hostPort)};
        // The two lookups use different keys: a forward is recognised as automatic by its host
        // port, but its process name is found by its guest port.
        if (entry.isAutoMapped && m_owner.services().autoPortMapService()) {
            const auto& names = m_owner.services().autoPortMapService()->processNames();
            if (const auto found = names.find(forward.guestPort); found != names.end())
                entry.processName = found->second;
        }
        // A log row reads process, guest port, host port: node:3000→8080, or nil:3000→8080 when no
        // name is known. It is built before the entry is moved away below.
        rows << QStringLiteral("%1:%2→%3")
                    .arg(entry.processName ? QString::fromStdString(*entry.processName)
                                           : QStringLiteral("nil"))
                    .arg(forward.guestPort)
                    .arg(forward.hostPort);
        entries.push_back(std::move(entry));
    }
    helperLog(
        QStringLiteral("PelkoVMHelper: updateToolbarPortForwards: %1").arg(rows.join(QStringLiteral(", "))));
    if (m_toolbar)
        m_toolbar->setPortForwardEntries(std::move(entries));
}

// With no service the empty list is still sent, which clears the toolbar's rows.
void HelperToolbarAdapter::updateSharedFolders() {
    std::vector<SharedFolderEntry> entries;
    if (m_owner.services().folderShareService())
        for (const auto& folder : m_owner.services().folderShareService()->activeFolders())
            entries.push_back({folder.id, folder.path, folder.readOnly});
    if (m_toolbar)
        m_toolbar->setSharedFolderEntries(std::move(entries));
}

void HelperToolbarAdapter::handleClipboardOnFocus() {
    if (!m_owner.services().clipboardSyncService() ||
        m_owner.services().clipboardSyncService()->syncMode() == kit::ClipboardSyncMode::disabled)
        return;
    auto& pasteboard = platform::Pasteboard::general();
    // Images are tried before text, and an empty string counts as no content, so an empty
    // clipboard neither prompts nor syncs.
    const bool hasContent = pasteboard.data(platform::Pasteboard::Type::png) ||
                            pasteboard.data(platform::Pasteboard::Type::tiff) ||
                            !pasteboard.string().value_or(std::string()).empty();
    if (!hasContent)
        return;
    if (m_clipboardAlwaysAllowed) {
        m_owner.services().clipboardSyncService()->windowDidBecomeKey();
        return;
    }
    const std::int64_t count = pasteboard.changeCount();
    // Asks only about a copy that has not been answered and whose count differs from the service's
    // last host count. With 41 answered and 40 at the service, a count of 42 prompts and 41 does
    // not. The answer handlers record the count, not this method, so a popover closed without an
    // answer leaves the copy to be asked about at the next focus.
    if (m_lastPromptedClipboardChangeCount != count &&
        count != m_owner.services().clipboardSyncService()->lastHostChangeCount() && m_toolbar)
        m_toolbar->showClipboardPermissionPopover();
}

void HelperToolbarAdapter::handleNewlyForwardedPorts(
    const std::map<std::uint16_t, std::uint16_t>& ports,
    const std::weak_ptr<const PopoverContent>& portsPopoverWhenSent) {
    if (!m_toolbar)
        return;
    if (ports.empty()) {
        m_toolbar->closePortForwardPermissionPopover(portsPopoverWhenSent);
        return;
    }
    std::vector<HelperToolbar::PortMapping> mappings;
    // The map runs from guest port to host port, and process names are keyed by the guest port.
    for (const auto& [guest, host] : ports) {
        std::optional<std::string> processName;
        if (m_owner.services().autoPortMapService())
            if (const auto found = m_owner.services().autoPortMapService()->processNames().find(guest);
                found != m_owner.services().autoPortMapService()->processNames().end())
                processName = found->second;
        mappings.push_back({guest, host, processName});
    }
    // A popover already on show gains the new mappings and keeps its earlier ones; otherwise one
    // is opened first and then filled.
    if (m_toolbar->isPortForwardPermissionPopoverShown()) {
        m_toolbar->addPortForwardPermissionMappings(mappings);
        return;
    }
    m_toolbar->showPortForwardNotificationPopover();
    m_toolbar->setPortForwardPermissionMappings(mappings);
}

void HelperToolbarAdapter::updateBlockedPortsDisplay(const std::set<std::uint16_t>& blockedPorts) {
    QStringList descriptions;
    // The set is ordered, so the rows come out by ascending port: 3000 and 8080 give
    // localhost:3000, then localhost:8080.
    for (const std::uint16_t port : blockedPorts)
        descriptions << QStringLiteral("localhost:%1").arg(port);
    if (m_toolbar)
        m_toolbar->setBlockedPortDescriptions(descriptions);
}

void HelperToolbarAdapter::handlePendingURLs(const std::vector<std::string>& urls) {
    if (urls.empty())
        return;
    for (const auto& text : urls) {
        const QString url = QString::fromStdString(text);
        // Checked before asking, so the user never gets a question about an address that
        // openWebAddress would refuse. A refused address does not stop the rest of the batch.
        if (!platform::Workspace::isWebURL(QUrl(url, QUrl::StrictMode))) {
            helperLog(
                QStringLiteral("PelkoVMHelper: Refused to open guest address that is not http or https: %1")
                    .arg(url));
            continue;
        }
        // Only an address opened here is forgotten at once. One that is asked about stays with the
        // guest until the answer handlers forget it.
        if (m_urlAlwaysAllowed) {
            openWebAddress(url);
            forgetAnsweredAddress(url);
        } else if (m_toolbar && !m_toolbar->showURLPermissionPopover(url))
            helperLog(
                QStringLiteral("PelkoVMHelper: Dropped guest address already waiting or over the limit: %1")
                    .arg(url));
    }
    // Cleared once, after every address has been opened, asked about or dropped; the waiting
    // questions are held by the toolbar from then on.
    if (m_owner.services().eventStreamService())
        m_owner.services().eventStreamService()->clearPendingURLs();
}

}  // namespace pelko::helper
