// The toolbar as host of the window's popovers and sheets: where a popover points, the state kept
// for them, and the questions about the guest's web addresses.
#include "helper/ui/HelperToolbar.h"

#include <QToolButton>

namespace pelko::helper {

QWidget* HelperToolbar::anchorView(const QString& identifier) const {
    static const QStringList ownItems{ItemID::portForwards, ItemID::clipboardSync, ItemID::captureCommands,
                                      ItemID::queuedFiles,  ItemID::iconChooser,   ItemID::captureKeys,
                                      ItemID::shutDown,     ItemID::terminate,     ItemID::guestToolsStatus};
    if (ownItems.contains(identifier))
        for (QToolButton* button : items(identifier))
            if (button->isVisible())
                return button;
    for (const QString& fallback : {ItemID::captureKeys, ItemID::clipboardSync, ItemID::portForwards,
                                    ItemID::iconChooser, ItemID::shutDown, ItemID::terminate})
        for (QToolButton* button : items(fallback))
            if (button->isVisible())
                return button;
    return nullptr;
}

void HelperToolbar::setPortForwardPermissionMappings(const std::vector<PortMapping>& mappings) {
    // The rows of the Ports list stay those of the running forwards, manual ones included: the
    // mappings only fill the notice of new automatic forwards.
    m_notificationMappings = mappings;
    pushNotificationMappings();
}

void HelperToolbar::addPortForwardPermissionMappings(const std::vector<PortMapping>& mappings) {
    m_notificationMappings.insert(m_notificationMappings.end(), mappings.begin(), mappings.end());
    pushNotificationMappings();
}

void HelperToolbar::setBlockedPortDescriptions(QStringList descriptions) {
    m_blockedPortDescriptions = std::move(descriptions);
    pushPortForwardEntries();
}

bool HelperToolbar::showURLPermissionPopover(const QString& url) {
    if (m_pendingURLs.contains(url) || m_pendingURLs.size() >= maxPendingURLs)
        return false;
    m_pendingURLs << url;
    return true;
}

void HelperToolbar::answerURLPermission(const QString& url, bool open, bool always) {
    const qsizetype index = m_pendingURLs.indexOf(url);
    if (index < 0)
        return;
    if (always) {
        // The answered address first, then every other one still waiting, oldest first.
        QStringList urls{url};
        m_pendingURLs.removeAt(index);
        urls << m_pendingURLs;
        m_pendingURLs.clear();
        if (m_delegate) {
            m_delegate->toolbarDidCloseURLPermissionPopovers(*this);
            m_delegate->toolbarURLPermissionDidAlwaysAllow(*this, urls);
        }
        return;
    }
    m_pendingURLs.removeAt(index);
    if (!m_delegate)
        return;
    if (m_pendingURLs.isEmpty())
        m_delegate->toolbarDidCloseURLPermissionPopovers(*this);
    if (open)
        m_delegate->toolbarURLPermissionDidAllowOnce(*this, url);
    else
        m_delegate->toolbarURLPermissionDidDeny(*this, url);
}

}  // namespace pelko::helper
