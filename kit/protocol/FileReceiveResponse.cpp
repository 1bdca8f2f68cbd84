// JSON form of the reply to a file sent to the guest. A path that is not UTF-8 goes as
// {"bytes": base64}, as every path between host and guest does, so a file whose name is not text
// that has arrived is never answered as a failure.

#include "kit/protocol/FileReceiveResponse.h"

#include "kit/protocol/PelkoClientError.h"
#include "platform/virt/HostPathCoding.h"

namespace pelko::kit {

FileReceiveResponse FileReceiveResponse::decode(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("path"))
        throw PelkoClientError::decodingError();
    auto decoded = platform::decodeHostPath(value.at("path"));
    if (!decoded)
        throw PelkoClientError::decodingError();
    return {std::move(decoded->native())};
}

nlohmann::json FileReceiveResponse::encode() const {
    auto object = nlohmann::json::object();
    object["path"] = platform::encodeHostPath(path);
    return object;
}

}  // namespace pelko::kit
