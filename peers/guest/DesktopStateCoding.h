#pragma once
// The desktop as the guest's saved state keeps it: applications, windows, the pointer and the
// wait indicator. An open menu is not kept.

#include "peers/guest/DesktopState.h"

#include <nlohmann/json.hpp>

namespace pelko::guest {

nlohmann::json saveDesktop(const DesktopState& desktop);
// Throws GuestError or a JSON error for a state it cannot take.
void restoreDesktop(DesktopState& desktop, const nlohmann::json& state);

}  // namespace pelko::guest
