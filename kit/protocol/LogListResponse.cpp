// JSON form of the guest agent's log lines.

#include "kit/protocol/LogListResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

LogListResponse LogListResponse::decode(const nlohmann::json& value) {
    return {WireCoding::required<std::vector<std::string>>(value, "logs")};
}

nlohmann::json LogListResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "logs", logs);
    return object;
}

}  // namespace pelko::kit
