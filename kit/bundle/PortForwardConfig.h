#pragma once
// One host-to-guest TCP port forward, as a row of "portForwards" in "config.json".

#include "kit/bundle/ConfigJSON.h"

#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pelko::kit {

struct PortForwardConfig {
    QUuid id{};  // row identity for list editors
    std::uint16_t hostPort = 0;
    std::uint16_t guestPort = 0;
    bool enabled = false;  // only enabled forwards are started

    static PortForwardConfig decode(const ConfigJSON::Object& object);
    nlohmann::json encode() const;

    bool operator==(const PortForwardConfig&) const = default;
};

}  // namespace pelko::kit

template <>
struct std::hash<pelko::kit::PortForwardConfig> {
    std::size_t operator()(const pelko::kit::PortForwardConfig& forward) const noexcept {
        return qHash(forward.id) ^ (std::size_t(forward.hostPort) << 17) ^
               (std::size_t(forward.guestPort) << 1) ^ std::size_t(forward.enabled);
    }
};
