#pragma once
// A batch of guest user-interface steps, passed through to the guest agent. The host never
// interprets a step; decoding and encoding again drops what these records do not hold.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko::kit {

// One step; only `type` is required. There is no "wait", "deltaX" or "deltaY" here on purpose.
struct BatchAction {
    std::string type;
    std::optional<std::string> bundleId;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> label;
    std::optional<std::string> role;
    std::optional<std::string> button;
    std::optional<double> endX;
    std::optional<double> endY;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> keys;
    std::optional<std::vector<std::string>> modifiers;
    std::optional<std::int64_t> rate;
    std::optional<std::string> value;
    std::optional<std::string> action;
    std::optional<std::vector<std::string>> path;
    std::optional<std::int64_t> ms;
    std::optional<bool> full;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::int64_t> timeout;
    std::optional<std::string> app;
    std::optional<std::int64_t> timeoutMs;
    std::optional<double> threshold;

    static BatchAction decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const BatchAction&) const = default;
};

struct BatchOptions {
    std::optional<std::int64_t> stabilityTimeoutMs;
    std::optional<double> stabilityThreshold;
    std::optional<double> screenshotScale;
    std::optional<std::int64_t> maxBatchTimeoutMs;

    static BatchOptions decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const BatchOptions&) const = default;
};

struct BatchRequest {
    std::vector<BatchAction> actions;
    std::optional<BatchOptions> options;

    static BatchRequest decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const BatchRequest&) const = default;
};

}  // namespace pelko::kit
