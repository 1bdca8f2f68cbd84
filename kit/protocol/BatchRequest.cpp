// JSON form of a batch request.

#include "kit/protocol/BatchRequest.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

namespace {
using Texts = std::vector<std::string>;
}

// Reads the fields one by one and ignores any other key, so a "wait" or "deltaX" in the input is
// gone after encoding again. A missing or null optional key gives an empty member, but a value of
// the wrong type fails the whole step.
BatchAction BatchAction::decode(const nlohmann::json& value) {
    using W = WireCoding;
    // The values fill the members by position, so this order must match the declaration in the
    // struct. Swapping two neighbours of the same type, such as label and role, would still
    // compile and mix them up silently.
    return {
        W::required<std::string>(value, "type"),
        W::optional<std::string>(value, "bundleId"),
        W::optional<double>(value, "x"),
        W::optional<double>(value, "y"),
        W::optional<std::string>(value, "label"),
        W::optional<std::string>(value, "role"),
        W::optional<std::string>(value, "button"),
        W::optional<double>(value, "endX"),
        W::optional<double>(value, "endY"),
        W::optional<std::string>(value, "text"),
        W::optional<Texts>(value, "keys"),
        W::optional<Texts>(value, "modifiers"),
        W::optional<std::int64_t>(value, "rate"),
        W::optional<std::string>(value, "value"),
        W::optional<std::string>(value, "action"),
        W::optional<Texts>(value, "path"),
        W::optional<std::int64_t>(value, "ms"),
        W::optional<bool>(value, "full"),
        W::optional<std::string>(value, "command"),
        W::optional<Texts>(value, "args"),
        W::optional<std::int64_t>(value, "timeout"),
        W::optional<std::string>(value, "app"),
        W::optional<std::int64_t>(value, "timeoutMs"),
        W::optional<double>(value, "threshold"),
    };
}

// Leaves out members that are empty, so a null label is not written back. An empty list is still a
// value: "modifiers":[] stays. The keys must match those in decode(), or a field is lost on the
// way through.
nlohmann::json BatchAction::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "type", type);
    WireCoding::put(object, "bundleId", bundleId);
    WireCoding::put(object, "x", x);
    WireCoding::put(object, "y", y);
    WireCoding::put(object, "label", label);
    WireCoding::put(object, "role", role);
    WireCoding::put(object, "button", button);
    WireCoding::put(object, "endX", endX);
    WireCoding::put(object, "endY", endY);
    WireCoding::put(object, "text", text);
    WireCoding::put(object, "keys", keys);
    WireCoding::put(object, "modifiers", modifiers);
    WireCoding::put(object, "rate", rate);
    WireCoding::put(object, "value", value);
    WireCoding::put(object, "action", action);
    WireCoding::put(object, "path", path);
    WireCoding::put(object, "ms", ms);
    WireCoding::put(object, "full", full);
    WireCoding::put(object, "command", command);
    WireCoding::put(object, "args", args);
    WireCoding::put(object, "timeout", timeout);
    WireCoding::put(object, "app", app);
    WireCoding::put(object, "timeoutMs", timeoutMs);
    WireCoding::put(object, "threshold", threshold);
    return object;
}

// Every field may be missing, so {} is valid, but the value itself must be an object: [] is
// rejected.
BatchOptions BatchOptions::decode(const nlohmann::json& value) {
    return {
        WireCoding::optional<std::int64_t>(value, "stabilityTimeoutMs"),
        WireCoding::optional<double>(value, "stabilityThreshold"),
        WireCoding::optional<double>(value, "screenshotScale"),
        WireCoding::optional<std::int64_t>(value, "maxBatchTimeoutMs"),
    };
}

nlohmann::json BatchOptions::encode() const {
    // Starting from an object makes options with no members set encode as {}; a default json value
    // would be null.
    auto object = nlohmann::json::object();
    WireCoding::put(object, "stabilityTimeoutMs", stabilityTimeoutMs);
    WireCoding::put(object, "stabilityThreshold", stabilityThreshold);
    WireCoding::put(object, "screenshotScale", screenshotScale);
    WireCoding::put(object, "maxBatchTimeoutMs", maxBatchTimeoutMs);
    return object;
}

// Each list element goes through BatchAction::decode, so one bad step rejects the whole request.
// An empty list is accepted, a missing or null one is not.
BatchRequest BatchRequest::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::vector<BatchAction>>(value, "actions"),
        WireCoding::optional<BatchOptions>(value, "options"),
    };
}

nlohmann::json BatchRequest::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "actions", actions);
    // Absent options are left out, while options that are present but empty are written as {}, so
    // the receiver can still tell the two apart.
    WireCoding::put(object, "options", options);
    return object;
}

}  // namespace pelko::kit
