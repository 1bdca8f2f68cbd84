/*
 * Models one JSON reply as nested value types: a response holds its step results and may also hold
 * a list of elements, each with a frame, and a display, which may hold a window frame. `decode`
 * builds a value from parsed JSON, `encode` gives the JSON back, and equality goes member by
 * member. An optional member stands for a key the reply may leave out. The header brings in just
 * the forward declaration of the JSON type, so code that handles the JSON itself must include the
 * full library.
 */
#pragma once
// The guest's reply to a batch. The host passes it on as raw bytes; these records describe it for
// whatever component reads or writes one.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko::kit {

// A rectangle in whole numbers, under the keys "x", "y", "w" and "h".
struct BatchElementFrame {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;

    static BatchElementFrame decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const BatchElementFrame&) const = default;
};

struct BatchElement {
    std::int64_t id = 0;
    std::string role;
    std::optional<std::string> label;
    std::optional<std::string> title;
    std::optional<std::string> value;
    BatchElementFrame frame;
    std::optional<std::int64_t> changeAge;

    static BatchElement decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const BatchElement&) const = default;
};

struct BatchDisplayInfo {
    // Order matters: the test fills this record by position, as in {800, 600, std::nullopt, bad}.
    std::int64_t screenshotWidth = 0;
    std::int64_t screenshotHeight = 0;
    std::optional<BatchElementFrame> windowFrame;
    double backingScaleFactor = 0;

    static BatchDisplayInfo decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    // Scale factors compare as doubles, so a record holding NaN is unequal even to itself.
    bool operator==(const BatchDisplayInfo&) const = default;
};

struct BatchStepResult {
    std::int64_t index = 0;
    std::string type;
    bool success = false;
    std::int64_t durationMs = 0;
    std::optional<std::string> heuristic;
    std::optional<std::string> error;
    std::optional<std::string> screenshot;

    static BatchStepResult decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const BatchStepResult&) const = default;
};

struct BatchResponse {
    bool success = false;
    std::int64_t stepsCompleted = 0;
    std::int64_t stepsTotal = 0;
    std::vector<BatchStepResult> steps;
    std::optional<std::string> screenshot;
    // An absent list and an empty one are different values, and equality tells them apart.
    std::optional<std::vector<BatchElement>> elements;
    std::optional<BatchDisplayInfo> display;

    static BatchResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const BatchResponse&) const = default;
};

}  // namespace pelko::kit
