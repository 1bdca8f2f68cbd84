#pragma once
// The accessibility tree of one guest application: its window, frame and nested user-interface nodes.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko::kit {

struct AXFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static AXFrame decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const AXFrame&) const = default;
};

// Absent children and an empty list differ: only the second is written.
struct AXNode {
    std::optional<std::string> role;
    std::optional<std::string> title;
    std::optional<std::string> label;
    std::optional<std::string> value;
    std::optional<AXFrame> frame;
    std::optional<std::vector<AXNode>> children;

    // decodingError for a tree nested deeper than WireCoding::maxNestingDepth JSON levels, whatever
    // produced the JSON, so a hostile tree cannot exhaust the stack; encode refuses the same with
    // encodingError.
    static AXNode decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const AXNode&) const = default;

private:
    static AXNode decode(const nlohmann::json& value, std::size_t level);
    nlohmann::json encode(std::size_t level) const;
};

struct AXTreeResponse {
    std::string app;
    std::string bundleId;
    std::optional<std::int32_t> pid;
    std::optional<std::string> window;
    std::optional<AXFrame> frame;
    std::optional<AXNode> tree;

    static AXTreeResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
    bool operator==(const AXTreeResponse&) const = default;
};

}  // namespace pelko::kit
