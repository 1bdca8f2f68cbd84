#pragma once
// The rule that picks what the guest-tools toolbar item shows.

#include "kit/protocol/GuestToolsStatus.h"
#include "kit/protocol/PelkoToolsInstallState.h"
#include "kit/protocol/PelkoToolsToolbarPresentation.h"

namespace pelko::kit {

struct PelkoToolsToolbarPolicy {
    // A VM where the agent was never seen invites the user to install it, whatever the presence
    // monitor says now; once seen, the live status is shown.
    static PelkoToolsToolbarPresentation presentation(PelkoToolsInstallState installState,
                                                      GuestToolsStatus healthStatus);
};

}  // namespace pelko::kit
