// JSON form of NetworkConfig: {"mode": "nat"|"bridged", "bridgeInterfaceIdentifier"?: text}.
#include "kit/bundle/NetworkConfig.h"

namespace pelko::kit {

// Both fields are read through the object; an unknown mode is an error and does not fall back to
// nat, so a misspelt "bridge" is reported with its place.
NetworkConfig NetworkConfig::decode(const ConfigJSON::Object& object) {
    const auto text = object.required<std::string>("mode");
    const auto mode = networkModeFromRawValue(text);
    if (!mode)
        throw JSONCodingError("The value at '" + object.place("mode") + "' is \"" + text +
                              "\", not \"nat\" or \"bridged\".");
    // Read whatever the mode is, so a nat entry that names an interface keeps it.
    return {*mode, object.optional<std::string>("bridgeInterfaceIdentifier")};
}

nlohmann::json NetworkConfig::encode() const {
    auto object = nlohmann::json::object();
    ConfigJSON::put(object, "mode", rawValue(mode));
    ConfigJSON::put(object, "bridgeInterfaceIdentifier", bridgeInterfaceIdentifier);
    return object;
}

}  // namespace pelko::kit
