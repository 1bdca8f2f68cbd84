// The bus answers for a manager that is not there: ServiceUnknown or NameHasNoOwner where it knows
// of none, a Spawn error (or TimedOut) where it knows how to start one and that failed, as on a
// session without a user's service manager whose bus still lists one to start.
#include "platform/virt/ScopeRefusal.h"

namespace pelko::platform {

namespace {

constexpr std::string_view busErrors = "org.freedesktop.DBus.Error.";

bool isBusError(std::string_view name, std::string_view error) {
    return name.starts_with(busErrors) && name.substr(busErrors.size()) == error;
}

}  // namespace

std::string scopeRefusal(std::string_view name, std::string_view message, bool connectionOpen) {
    const std::string error = " (" + std::string(name) + ": " + std::string(message) + ")";
    if (isBusError(name, "ServiceUnknown") || isBusError(name, "NameHasNoOwner"))
        return "no user's service manager is on the session bus" + error;
    if (name.starts_with(std::string(busErrors) + "Spawn.") || isBusError(name, "TimedOut"))
        return "no user's service manager is on the session bus, nor could the bus start one" + error;
    // sd-bus answers a pending call so when its connection ends.
    if (isBusError(name, "NoReply") && !connectionOpen)
        return "the session bus closed the connection before the user's service manager answered";
    if (isBusError(name, "NoReply"))
        return "the user's service manager did not answer" + error;
    return "the user's service manager refused the scope" + error;
}

}  // namespace pelko::platform
