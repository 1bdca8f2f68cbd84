#pragma once
// Which guest application or applications an accessibility request addresses. It travels only as
// the text of the request's "target" query parameter, never as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::kit {

class AXTarget {
public:
    enum class Kind { pid, app, front, visible, all };

    static AXTarget pid(std::int32_t processID) { return {Kind::pid, processID, {}}; }
    static AXTarget app(std::string name) { return {Kind::app, 0, std::move(name)}; }
    static AXTarget front() { return {Kind::front, 0, {}}; }
    static AXTarget visible() { return {Kind::visible, 0, {}}; }
    static AXTarget all() { return {Kind::all, 0, {}}; }

    // "front", "visible", "all", "pid:<signed 32-bit decimal>" or "app:<name>", exactly as written:
    // no trimming, no case folding. Anything else is absent.
    static std::optional<AXTarget> fromQueryValue(std::string_view text);

    Kind kind() const { return m_kind; }
    // The process identifier of a pid target; 0 otherwise.
    std::int32_t processID() const { return m_processID; }
    // The name of an app target; empty otherwise.
    const std::string& appName() const { return m_appName; }

    std::string queryValue() const;
    // A multi target's tree request is answered with a list of trees.
    bool isMulti() const { return m_kind == Kind::visible || m_kind == Kind::all; }

    bool operator==(const AXTarget&) const = default;

private:
    AXTarget(Kind kind, std::int32_t processID, std::string appName)
        : m_kind(kind), m_processID(processID), m_appName(std::move(appName)) {}

    Kind m_kind;
    std::int32_t m_processID;
    std::string m_appName;
};

}  // namespace pelko::kit
