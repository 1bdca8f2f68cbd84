// Where the window's popovers point, and the lists the toolbar keeps for them.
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
