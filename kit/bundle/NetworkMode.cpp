// The raw texts of NetworkMode, which "config.json" stores.
#include "kit/bundle/NetworkMode.h"

namespace pelko::kit {

std::string rawValue(NetworkMode mode) {
    return mode == NetworkMode::bridged ? "bridged" : "nat";
}

std::optional<NetworkMode> networkModeFromRawValue(std::string_view rawValue) {
    if (rawValue == "nat")
        return NetworkMode::nat;
    if (rawValue == "bridged")
        return NetworkMode::bridged;
    return std::nullopt;
}

}  // namespace pelko::kit
