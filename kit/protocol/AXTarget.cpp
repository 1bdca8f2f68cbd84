// The query text of accessibility targets in both directions.

#include "kit/protocol/AXTarget.h"

#include "platform/text/NumberText.h"

namespace pelko::kit {

namespace {

constexpr std::string_view pidPrefix = "pid:";
constexpr std::string_view appPrefix = "app:";

}  // namespace

std::optional<AXTarget> AXTarget::fromQueryValue(std::string_view text) {
    if (text == "front")
        return front();
    if (text == "visible")
        return visible();
    if (text == "all")
        return all();
    // The size test turns a bare "pid:" away before the parser runs. A number that fails to parse
    // drops out of this block and ends at nullopt, as no text starts with both prefixes.
    if (text.starts_with(pidPrefix) && text.size() > pidPrefix.size()) {
        if (const auto processID = platform::parseDecimal<std::int32_t>(text.substr(pidPrefix.size())))
            return pid(*processID);
    }
    // An empty name is accepted, unlike an empty number. Everything after the first colon is kept,
    // so "app:pid:42" gives the name "pid:42".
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
    // Reached only if m_kind holds none of the enumerators, since every case returns.
    return {};
}

}  // namespace pelko::kit
