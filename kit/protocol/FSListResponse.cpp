// JSON form of a guest directory listing.

#include "kit/protocol/FSListResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

FSEntry FSEntry::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::string>(value, "name"),
        WireCoding::required<bool>(value, "isDir"),
        WireCoding::required<std::int64_t>(value, "size"),
        WireCoding::required<double>(value, "modified"),
    };
}

nlohmann::json FSEntry::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "name", name);
    WireCoding::put(object, "isDir", isDir);
    WireCoding::put(object, "size", size);
    WireCoding::put(object, "modified", modified);
    return object;
}

FSListResponse FSListResponse::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::string>(value, "path"),
        WireCoding::required<std::vector<FSEntry>>(value, "entries"),
    };
}

nlohmann::json FSListResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "path", path);
    WireCoding::put(object, "entries", entries);
    return object;
}

}  // namespace pelko::kit
