// JSON form of one port forward; ports are exact unsigned 16-bit numbers.
#include "kit/bundle/PortForwardConfig.h"

namespace pelko::kit {

PortForwardConfig PortForwardConfig::decode(const ConfigJSON::Object& object) {
    return {object.required<QUuid>("id"), object.required<std::uint16_t>("hostPort"),
            object.required<std::uint16_t>("guestPort"), object.required<bool>("enabled")};
}

nlohmann::json PortForwardConfig::encode() const {
    auto object = nlohmann::json::object();
    ConfigJSON::put(object, "id", id);
    ConfigJSON::put(object, "hostPort", hostPort);
    ConfigJSON::put(object, "guestPort", guestPort);
    ConfigJSON::put(object, "enabled", enabled);
    return object;
}

}  // namespace pelko::kit
