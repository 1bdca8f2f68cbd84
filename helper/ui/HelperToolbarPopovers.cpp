// Where the window's popovers point, and the lists the toolbar keeps for them.
#include "helper/ui/HelperToolbar.h"

#include <QAction>
#include <QToolBar>
#include <QToolButton>

namespace pelko::helper {

QWidget* HelperToolbar::anchorView(const QString& identifier) const {
    static const QStringList ownItems{ItemID::portForwards, ItemID::clipboardSync, ItemID::captureCommands,
                                      ItemID::queuedFiles,  ItemID::iconChooser,   ItemID::captureKeys,
                                      ItemID::shutDown,     ItemID::terminate,     ItemID::guestToolsStatus};
    if (ownItems.contains(identifier))
        if (QToolButton* button = itemShownOnWindow(identifier))
            return button;
    for (const QString& fallback : {ItemID::captureKeys, ItemID::clipboardSync, ItemID::portForwards,
                                    ItemID::iconChooser, ItemID::shutDown, ItemID::terminate})
        if (QToolButton* button = itemShownOnWindow(fallback))
            return button;
    return nullptr;
}

QToolButton* HelperToolbar::itemShownOnWindow(const QString& identifier) const {
    // A toolbar of no window is a window of its own: a popover on it would float over other
    // programs' windows.
    QWidget* window = m_toolbar ? m_toolbar->window() : nullptr;
    if (!window || window == m_toolbar.data())
        return nullptr;
    for (const auto& item : m_liveItems) {
        if (item->identifier != identifier || !item->button || item->button->window() != window)
            continue;
        if (window->isVisible() ? item->button->isVisible()
                                // Not laid out while the window is hidden or not shown yet: the
                                // item counts when it will be shown with the window, so that a
                                // popover opened meanwhile is the window's child and comes up
                                // with it.
                                : m_toolbar->isVisibleTo(window) &&
                                      (item->action ? item->action->isVisible() : !item->button->isHidden()))
            return item->button;
    }
    return nullptr;
}

QList<QWidget*> HelperToolbar::togglingViews(const QString& identifier) const {
    QStringList owners;
    if (identifier == ItemID::portForwards || identifier == ItemID::iconChooser ||
        identifier == ItemID::queuedFiles)
        owners << identifier;
    // Any of the three items closes an open explainer, whichever it explains.
    else if (identifier == ItemID::guestToolsStatus)
        owners << ItemID::iconChooser << ItemID::clipboardSync << ItemID::portForwards;
    QList<QWidget*> views;
    for (const QString& owner : owners)
        for (QToolButton* button : items(owner))
            views << button;
    return views;
}

void HelperToolbar::setBlockedPortDescriptions(QStringList descriptions) {
    m_blockedPortDescriptions = std::move(descriptions);
    if (m_portForwardPermissionVC)
        m_portForwardPermissionVC->updateBlockedDescriptions(m_blockedPortDescriptions);
}

}  // namespace pelko::helper
