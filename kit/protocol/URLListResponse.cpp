// JSON form of the guest's pending web addresses.

#include "kit/protocol/URLListResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

URLListResponse URLListResponse::decode(const nlohmann::json& value) {
    return {WireCoding::required<std::vector<std::string>>(value, "urls")};
}

nlohmann::json URLListResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "urls", urls);
    return object;
}

}  // namespace pelko::kit
