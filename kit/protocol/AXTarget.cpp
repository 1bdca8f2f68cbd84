// The query text of accessibility targets in both directions.

#include "kit/protocol/AXTarget.h"

#include <charconv>
#include <limits>

namespace pelko::kit {

namespace {

constexpr std::string_view pidPrefix = "pid:";
constexpr std::string_view appPrefix = "app:";

// An optional sign, then one or more ASCII digits and nothing else, inside the signed 32-bit range.
std::optional<std::int32_t> parseInt32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<AXTarget> AXTarget::fromQueryValue(std::string_view text) {
    if (text == "front")
        return front();
    if (text == "visible")
        return visible();
    if (text == "all")
        return all();
    if (text.starts_with(pidPrefix) && text.size() > pidPrefix.size()) {
        if (const auto processID = parseInt32(text.substr(pidPrefix.size())))
            return pid(*processID);
    }
    if (text.starts_with(appPrefix))
        return app(std::string(text.substr(appPrefix.size())));
    return std::nullopt;
}

std::string AXTarget::queryValue() const {
    switch (m_kind) {
        case Kind::pid:
            return std::string(pidPrefix) + std::to_string(m_processID);
        case Kind::app:
            return std::string(appPrefix) + m_appName;
        case Kind::front:
            return "front";
        case Kind::visible:
            return "visible";
        case Kind::all:
            return "all";
    }
    return {};
}

}  // namespace pelko::kit
