#pragma once
// The state of the helper's VM, as the helper reports it to the main application and as its menu
// and window follow it.

#include <QString>

#include <optional>

namespace pelko::helper {

enum class HelperState { starting, running, stopping, suspending, stopped, failed };

// The "state" of the state notification.
QString rawValue(HelperState state);
// Exactly the six raw texts; anything else is no state.
std::optional<HelperState> helperStateFromRawValue(const QString& rawValue);

}  // namespace pelko::helper
