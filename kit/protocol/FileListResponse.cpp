// JSON form of the guest's file queue.

#include "kit/protocol/FileListResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

FileListResponse FileListResponse::decode(const nlohmann::json& value) {
    return {WireCoding::required<std::vector<std::string>>(value, "files")};
}

nlohmann::json FileListResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "files", files);
    return object;
}

}  // namespace pelko::kit
