// JSON form of the reply to a file sent to the guest.

#include "kit/protocol/FileReceiveResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

FileReceiveResponse FileReceiveResponse::decode(const nlohmann::json& value) {
    return {WireCoding::required<std::string>(value, "path")};
}

nlohmann::json FileReceiveResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "path", path);
    return object;
}

}  // namespace pelko::kit
