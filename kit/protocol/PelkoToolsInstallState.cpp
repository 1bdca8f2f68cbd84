// The one-way step from an unseen to a confirmed guest agent.
#include "kit/protocol/PelkoToolsInstallState.h"

namespace pelko::kit {

void PelkoToolsInstallState::record(GuestToolsStatus healthStatus) {
    if (m_case == notInstalled && healthStatus == GuestToolsStatus::connected)
        m_case = installedConfirmed;
}

}  // namespace pelko::kit
