#pragma once
// What a guest-tools toolbar item shows: the agent's live status, or an invitation to install it.

#include "kit/protocol/GuestToolsStatus.h"

#include <optional>

namespace pelko::kit {

class PelkoToolsToolbarPresentation {
public:
    static PelkoToolsToolbarPresentation liveStatus(GuestToolsStatus status) {
        return PelkoToolsToolbarPresentation(status);
    }
    static PelkoToolsToolbarPresentation installCallToAction() {
        return PelkoToolsToolbarPresentation(std::nullopt);
    }

    bool isInstallCallToAction() const { return !m_status; }
    // The live status; absent for the install call to action.
    std::optional<GuestToolsStatus> status() const { return m_status; }

    bool operator==(const PelkoToolsToolbarPresentation&) const = default;

private:
    explicit PelkoToolsToolbarPresentation(std::optional<GuestToolsStatus> status) : m_status(status) {}
    std::optional<GuestToolsStatus> m_status;
};

}  // namespace pelko::kit
