#pragma once
// Whether the guest agent has ever been seen in this VM. Once seen it stays seen, so a guest
// that is merely slow to answer is not taken for one without the agent.

#include "kit/protocol/GuestToolsStatus.h"

namespace pelko::kit {

class PelkoToolsInstallState {
public:
    enum Case { notInstalled, installedConfirmed };

    constexpr PelkoToolsInstallState(Case state) : m_case(state) {}
    constexpr operator Case() const { return m_case; }

    // Only a connected agent changes anything: notInstalled becomes installedConfirmed.
    void record(GuestToolsStatus healthStatus);

private:
    Case m_case;
};

}  // namespace pelko::kit
