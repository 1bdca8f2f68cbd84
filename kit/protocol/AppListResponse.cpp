// JSON form of the application list.

#include "kit/protocol/AppListResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

// Every field is required and none falls back to the struct's defaults, so a single missing, null
// or mistyped value refuses the entry.
AppInfo AppInfo::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::string>(value, "name"),
        WireCoding::required<std::string>(value, "bundleId"),
        WireCoding::required<std::int32_t>(value, "pid"),
        WireCoding::required<bool>(value, "isActive"),
    };
}

// Writes just these four keys; extra keys in the input are not kept, so they do not survive a
// round trip.
nlohmann::json AppInfo::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "name", name);
    WireCoding::put(object, "bundleId", bundleId);
    WireCoding::put(object, "pid", pid);
    WireCoding::put(object, "isActive", isActive);
    return object;
}

// An empty array is a valid list, but a missing or null "apps" is an error.
AppListResponse AppListResponse::decode(const nlohmann::json& value) {
    return {WireCoding::required<std::vector<AppInfo>>(value, "apps")};
}

nlohmann::json AppListResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "apps", apps);
    return object;
}

}  // namespace pelko::kit
