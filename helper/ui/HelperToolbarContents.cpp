// The notice popovers the toolbar opens. Until their contents are part of the helper, the toolbar
// opens none of them: the questions it keeps (web addresses) wait in its list and the
// controller's state stays mirrored for them.
#include "helper/ui/HelperToolbar.h"

namespace pelko::helper {

void HelperToolbar::pushNotificationMappings() {}
void HelperToolbar::pushPortsPopoverEntries() {}
void HelperToolbar::pushAutoPortMapEnabled() {}
void HelperToolbar::pushQueuedFileNames() {}
void HelperToolbar::dismissGuestToolsInfo() {}
void HelperToolbar::showPelkoToolsInstallInfo(QWidget*, const PelkoToolsInstallExplainer&) {}
void HelperToolbar::showClipboardPermissionPopover() {}
void HelperToolbar::showQueuedFilesPopover() {}
void HelperToolbar::showPortForwardNotificationPopover() {}
bool HelperToolbar::isPortForwardPermissionPopoverShown() const {
    return false;
}
void HelperToolbar::closePortForwardPermissionPopover() {}
void HelperToolbar::showPortForwardPermissionPopover() {}

}  // namespace pelko::helper
