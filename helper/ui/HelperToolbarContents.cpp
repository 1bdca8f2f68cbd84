// The popover contents and sheets the toolbar opens. Until the window's popover manager and its
// contents are part of the helper, the toolbar opens none of them: the questions it keeps (web
// addresses) wait in its lists and the controller's state stays mirrored for them.
#include "helper/ui/HelperToolbar.h"

namespace pelko::helper {

void HelperToolbar::pushPortForwardEntries() {}
void HelperToolbar::pushNotificationMappings() {}
void HelperToolbar::pushAutoPortMapEnabled() {}
void HelperToolbar::pushSharedFolderEntries() {}
void HelperToolbar::pushQueuedFileNames() {}
void HelperToolbar::dismissGuestToolsInfo() {}
bool HelperToolbar::dismissIconChooser() {
    return false;
}
void HelperToolbar::showPelkoToolsInstallInfo(QWidget*, const PelkoToolsInstallExplainer&) {}
void HelperToolbar::showClipboardPermissionPopover() {}
void HelperToolbar::showQueuedFilesPopover() {}
void HelperToolbar::showPortForwardNotificationPopover() {}
bool HelperToolbar::isPortForwardPermissionPopoverShown() const {
    return false;
}
void HelperToolbar::closePortForwardPermissionPopover() {}
void HelperToolbar::showIconChooserPopover(const QString&) {}
void HelperToolbar::showSharedFolderEditor() {}
void HelperToolbar::showPortForwardPermissionPopover() {}
void HelperToolbar::editPortForwards() {
    if (!targetWindow() && m_delegate)
        m_delegate->toolbarDidRequestPortForwardEditor(*this);
}

}  // namespace pelko::helper
