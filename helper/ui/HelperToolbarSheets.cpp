// The toolbar as host of the window's sheets (Port Forwards, Shared Folders) and of the icon
// chooser: opening them with the toolbar's lists, keeping their lists current, and turning their
// answers into the delegate's decisions.
#include "helper/ui/HelperToolbar.h"

#include "helper/ui/IconChooserContentViewController.h"
#include "helper/ui/PopoverManager.h"

namespace pelko::helper {

// Replaces and destroys the former manager. The resolver captures the bare toolbar, so the manager
// must not outlive it; a null manager is accepted and leaves popovers unshown.
void HelperToolbar::setPopoverManager(std::unique_ptr<PopoverManager> manager) {
    m_popoverManager = std::move(manager);
    if (m_popoverManager)
        m_popoverManager->setTogglingViewsResolver(
            [this](const QString& identifier) { return togglingViews(identifier); });
}

void HelperToolbar::pushPortForwardEntries() {
    if (m_portForwardPanel)
        m_portForwardPanel->setEntries(m_portForwardEntries);
    pushPortsPopoverEntries();
}

void HelperToolbar::pushSharedFolderEntries() {
    if (m_sharedFolderPanel)
        m_sharedFolderPanel->setEntries(m_sharedFolderEntries);
}

// Without a window the request is dropped silently, unlike editPortForwards, which then passes it
// to the delegate.
void HelperToolbar::showSharedFolderEditor() {
    QWidget* window = targetWindow();
    if (!window)
        return;
    // The old sheet is closed properly before the assignment below destroys it; each opening
    // starts with a new panel.
    if (m_sharedFolderPanel)
        m_sharedFolderPanel->close();
    m_sharedFolderPanel = std::make_unique<SharedFolderPanel>();
    m_sharedFolderPanel->setDelegate(this);
    // Delegate and list are set before show, so the sheet comes up filled and can report from its
    // first click.
    m_sharedFolderPanel->setEntries(m_sharedFolderEntries);
    m_sharedFolderPanel->show(window);
}

void HelperToolbar::editPortForwards() {
    QWidget* window = targetWindow();
    if (!window) {
        if (m_delegate)
            m_delegate->toolbarDidRequestPortForwardEditor(*this);
        return;
    }
    if (m_portForwardPanel)
        m_portForwardPanel->close();
    m_portForwardPanel = std::make_unique<PortForwardPanel>();
    m_portForwardPanel->setDelegate(this);
    m_portForwardPanel->setEntries(m_portForwardEntries);
    m_portForwardPanel->show(window);
}

void HelperToolbar::portForwardPanelDidAddForward(PortForwardPanel& panel, std::uint16_t hostPort,
                                                  std::uint16_t guestPort) {
    if (!m_delegate)
        return;
    // An empty result means success and leaves the panel alone; a text is shown in the panel that
    // asked. The toolbar's own list is not touched here: it changes through its setter.
    if (const auto error = m_delegate->toolbarDidAddPortForward(*this, hostPort, guestPort))
        panel.setExternalError(*error);
}

void HelperToolbar::portForwardPanelDidRemoveForward(PortForwardPanel&, std::uint16_t hostPort) {
    if (m_delegate)
        m_delegate->toolbarDidRemovePortForward(*this, hostPort);
}

// Paths are converted as UTF-8, in the same way as the menus read them.
void HelperToolbar::sharedFolderPanelDidAddFolder(SharedFolderPanel&, const std::string& path,
                                                  bool readOnly) {
    if (m_delegate)
        m_delegate->toolbarDidAddSharedFolder(*this, QString::fromStdString(path), readOnly);
}

void HelperToolbar::sharedFolderPanelDidRemoveFolder(SharedFolderPanel&, const QUuid& id) {
    if (m_delegate)
        m_delegate->toolbarDidRemoveSharedFolder(*this, id);
}

void HelperToolbar::sharedFolderPanelDidSetReadOnly(SharedFolderPanel&, bool readOnly, const QUuid& id) {
    if (m_delegate)
        m_delegate->toolbarDidSetSharedFolderReadOnly(*this, readOnly, id);
}

// A null writer opens nothing. A chooser is kept even when there is no popover manager to show it.
void HelperToolbar::showIconChooserPopover(std::shared_ptr<const BundleConfigWriter> configWriter) {
    if (!configWriter)
        return;
    auto chooser = std::make_shared<IconChooserContentViewController>(std::move(configWriter));
    // The chooser is shared with the manager and may live longer than the toolbar, so both
    // callbacks go through a QPointer and check it.
    const QPointer<HelperToolbar> self = this;
    chooser->setOnSelect([self](const std::optional<QString>& mode, const std::optional<QImage>& icon) {
        if (self && self->m_delegate)
            self->m_delegate->toolbarDidSelectIconMode(*self, mode, icon);
    });
    m_iconChooserVC = chooser;
    if (!m_popoverManager)
        return;
    // Used for its identity alone. Capturing the shared pointer would let the close callback keep
    // its own chooser alive, and without the comparison the late close of an old chooser would
    // clear a newer one.
    const PopoverContent* shown = chooser.get();
    m_popoverManager->show(chooser, [self, shown] {
        if (self && self->m_iconChooserVC.get() == shown)
            self->m_iconChooserVC.reset();
    });
}

bool HelperToolbar::dismissIconChooser() {
    // The manager is used below without a null check, so this test must also fail when there is no
    // manager.
    if (!holds(m_iconChooserVC.get()))
        return false;
    m_popoverManager->dismiss(m_iconChooserVC.get());
    // The close callback may have cleared the pointer already; a second reset does nothing.
    m_iconChooserVC.reset();
    return true;
}

}  // namespace pelko::helper
