// JSON form of a batch reply.

#include "kit/protocol/BatchResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

// All four numbers are required 64-bit integers, so a fractional coordinate or a missing side
// fails the decoding of whatever contains the frame.
BatchElementFrame BatchElementFrame::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::int64_t>(value, "x"),
        WireCoding::required<std::int64_t>(value, "y"),
        WireCoding::required<std::int64_t>(value, "w"),
        WireCoding::required<std::int64_t>(value, "h"),
    };
}

// None of the members is optional, so an encoded frame always has all four keys.
nlohmann::json BatchElementFrame::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "x", x);
    WireCoding::put(object, "y", y);
    WireCoding::put(object, "w", w);
    WireCoding::put(object, "h", h);
    return object;
}

// Values fill the members by position, so keep this order in step with the struct. label, title
// and value are neighbours of the same type, and a swap among them would compile unnoticed.
BatchElement BatchElement::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::int64_t>(value, "id"),
        WireCoding::required<std::string>(value, "role"),
        WireCoding::optional<std::string>(value, "label"),
        WireCoding::optional<std::string>(value, "title"),
        WireCoding::optional<std::string>(value, "value"),
        WireCoding::required<BatchElementFrame>(value, "frame"),
        WireCoding::optional<std::int64_t>(value, "changeAge"),
    };
}

// An element without a label, title, value or changeAge is written without those keys, not with
// nulls. The frame is nested as an object of its own.
nlohmann::json BatchElement::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "id", id);
    WireCoding::put(object, "role", role);
    WireCoding::put(object, "label", label);
    WireCoding::put(object, "title", title);
    WireCoding::put(object, "value", value);
    WireCoding::put(object, "frame", frame);
    WireCoding::put(object, "changeAge", changeAge);
    return object;
}

// windowFrame may be missing, but if it is present it must be a complete frame; a partial one
// fails the display information as a whole.
BatchDisplayInfo BatchDisplayInfo::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::int64_t>(value, "screenshotWidth"),
        WireCoding::required<std::int64_t>(value, "screenshotHeight"),
        WireCoding::optional<BatchElementFrame>(value, "windowFrame"),
        WireCoding::required<double>(value, "backingScaleFactor"),
    };
}

nlohmann::json BatchDisplayInfo::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "screenshotWidth", screenshotWidth);
    WireCoding::put(object, "screenshotHeight", screenshotHeight);
    WireCoding::put(object, "windowFrame", windowFrame);
    WireCoding::put(object, "backingScaleFactor", backingScaleFactor);
    return object;
}

// A step that failed is still a valid record: success is then just false, and decoding fails only
// for missing or mistyped fields. The error text is optional and is not tied to success here.
BatchStepResult BatchStepResult::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::int64_t>(value, "index"),
        WireCoding::required<std::string>(value, "type"),
        WireCoding::required<bool>(value, "success"),
        WireCoding::required<std::int64_t>(value, "durationMs"),
        WireCoding::optional<std::string>(value, "heuristic"),
        WireCoding::optional<std::string>(value, "error"),
        WireCoding::optional<std::string>(value, "screenshot"),
    };
}

// Uses the same keys as decode(); a key renamed on one side only would drop the field or make a
// required one missing when the output is read back.
nlohmann::json BatchStepResult::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "index", index);
    WireCoding::put(object, "type", type);
    WireCoding::put(object, "success", success);
    WireCoding::put(object, "durationMs", durationMs);
    WireCoding::put(object, "heuristic", heuristic);
    WireCoding::put(object, "error", error);
    WireCoding::put(object, "screenshot", screenshot);
    return object;
}

// Decodes the nested records through their own decode(), so one malformed step or element rejects
// the entire reply. The step counts are taken as sent and not compared with the length of steps,
// so do not use them as an index bound.
BatchResponse BatchResponse::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<bool>(value, "success"),
        WireCoding::required<std::int64_t>(value, "stepsCompleted"),
        WireCoding::required<std::int64_t>(value, "stepsTotal"),
        WireCoding::required<std::vector<BatchStepResult>>(value, "steps"),
        WireCoding::optional<std::string>(value, "screenshot"),
        WireCoding::optional<std::vector<BatchElement>>(value, "elements"),
        WireCoding::optional<BatchDisplayInfo>(value, "display"),
    };
}

// An empty steps list is still written, as the key is required on reading. For elements, an absent
// list leaves the key out, while a present but empty one is written as [], which keeps the two
// cases distinct.
nlohmann::json BatchResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "success", success);
    WireCoding::put(object, "stepsCompleted", stepsCompleted);
    WireCoding::put(object, "stepsTotal", stepsTotal);
    WireCoding::put(object, "steps", steps);
    WireCoding::put(object, "screenshot", screenshot);
    WireCoding::put(object, "elements", elements);
    WireCoding::put(object, "display", display);
    return object;
}

}  // namespace pelko::kit
