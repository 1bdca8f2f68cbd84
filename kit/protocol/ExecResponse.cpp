// JSON form of a command's outcome.

#include "kit/protocol/ExecResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

// Members are filled by position, so the order must follow the struct's; swapping the two strings
// would still compile. The 32-bit read refuses an exit code that does not fit, such as 4294967296.
ExecResponse ExecResponse::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::int32_t>(value, "exitCode"),
        WireCoding::required<std::string>(value, "stdout"),
        WireCoding::required<std::string>(value, "stderr"),
    };
}

nlohmann::json ExecResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "exitCode", exitCode);
    WireCoding::put(object, "stdout", stdout);
    WireCoding::put(object, "stderr", stderr);
    return object;
}

}  // namespace pelko::kit
