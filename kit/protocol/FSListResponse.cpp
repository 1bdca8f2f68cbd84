// JSON form of a guest directory listing. A name or path that is not UTF-8 goes as
// {"bytes": base64}, as every path between host and guest does, so one such name never fails the
// whole listing.

#include "kit/protocol/FSListResponse.h"

#include "kit/protocol/WireCoding.h"
#include "platform/virt/HostPathCoding.h"

namespace pelko::kit {

namespace {

std::string requiredName(const nlohmann::json& value, const char* key) {
    const auto member = value.find(key);
    if (member == value.end())
        throw PelkoClientError::decodingError();
    auto decoded = platform::decodeHostPath(*member);
    if (!decoded)
        throw PelkoClientError::decodingError();
    return std::move(decoded->native());
}

}  // namespace

FSEntry FSEntry::decode(const nlohmann::json& value) {
    return {
        requiredName(value, "name"),
        WireCoding::required<bool>(value, "isDir"),
        WireCoding::required<std::int64_t>(value, "size"),
        WireCoding::required<double>(value, "modified"),
    };
}

nlohmann::json FSEntry::encode() const {
    auto object = nlohmann::json::object();
    object["name"] = platform::encodeHostPath(name);
    WireCoding::put(object, "isDir", isDir);
    WireCoding::put(object, "size", size);
    WireCoding::put(object, "modified", modified);
    return object;
}

FSListResponse FSListResponse::decode(const nlohmann::json& value) {
    return {
        requiredName(value, "path"),
        WireCoding::required<std::vector<FSEntry>>(value, "entries"),
    };
}

nlohmann::json FSListResponse::encode() const {
    auto object = nlohmann::json::object();
    object["path"] = platform::encodeHostPath(path);
    WireCoding::put(object, "entries", entries);
    return object;
}

}  // namespace pelko::kit
