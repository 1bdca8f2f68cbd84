#pragma once
// A VM's network attachment as "config.json" keeps it under "networkConfig".

#include "kit/bundle/ConfigJSON.h"
#include "kit/bundle/NetworkMode.h"

#include <optional>
#include <string>

namespace pelko::kit {

struct NetworkConfig {
    NetworkMode mode = NetworkMode::nat;
    // The host interface a bridged card attaches to; absent means none was chosen.
    std::optional<std::string> bridgeInterfaceIdentifier{};

    // NAT without an interface, what an absent "networkConfig" means.
    static NetworkConfig defaultConfig() { return {}; }

    static NetworkConfig decode(const ConfigJSON::Object& object);
    nlohmann::json encode() const;

    bool operator==(const NetworkConfig&) const = default;
};

}  // namespace pelko::kit
