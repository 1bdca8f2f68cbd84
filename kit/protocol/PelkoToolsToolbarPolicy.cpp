// Choosing between the live status and the install invitation.
#include "kit/protocol/PelkoToolsToolbarPolicy.h"

namespace pelko::kit {

PelkoToolsToolbarPresentation PelkoToolsToolbarPolicy::presentation(PelkoToolsInstallState installState,
                                                                    GuestToolsStatus healthStatus) {
    if (installState == PelkoToolsInstallState::installedConfirmed)
        return PelkoToolsToolbarPresentation::liveStatus(healthStatus);
    return PelkoToolsToolbarPresentation::installCallToAction();
}

}  // namespace pelko::kit
