// JSON form of accessibility trees, with the recursion of nested nodes kept within a fixed depth.

#include "kit/protocol/AXTreeResponse.h"

#include "kit/protocol/WireCoding.h"

namespace pelko::kit {

// All four numbers are required, so one missing or mistyped member refuses the whole frame instead
// of leaving a default of 0.
AXFrame AXFrame::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<double>(value, "x"),
        WireCoding::required<double>(value, "y"),
        WireCoding::required<double>(value, "width"),
        WireCoding::required<double>(value, "height"),
    };
}

nlohmann::json AXFrame::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "x", x);
    WireCoding::put(object, "y", y);
    WireCoding::put(object, "width", width);
    WireCoding::put(object, "height", height);
    return object;
}

// The node passed in counts as level 1, wherever it sat in a larger document.
AXNode AXNode::decode(const nlohmann::json& value) {
    return decode(value, 1);
}

// `level` counts JSON levels: a node is one, the array of its children the next.
AXNode AXNode::decode(const nlohmann::json& value, std::size_t level) {
    // Tested before any field is read or any child visited, so recursion stops at the first node
    // past the limit.
    if (level > WireCoding::maxNestingDepth)
        throw PelkoClientError::decodingError();
    // The initialisers follow the declaration order of AXNode's fields. The last one, children,
    // starts absent and is filled in below only if the array is present.
    AXNode node{
        WireCoding::optional<std::string>(value, "role"),  WireCoding::optional<std::string>(value, "title"),
        WireCoding::optional<std::string>(value, "label"), WireCoding::optional<std::string>(value, "value"),
        WireCoding::optional<AXFrame>(value, "frame"),     std::nullopt,
    };
    const auto it = value.find("children");
    // A null "children" is treated like a missing one and leaves the field absent, while [] goes
    // on and yields an empty list.
    if (it != value.end() && !it->is_null()) {
        // The array takes a level of its own, so even an empty one is refused when its node
        // already sits at the limit.
        if (!it->is_array() || level + 1 > WireCoding::maxNestingDepth)
            throw PelkoClientError::decodingError();
        std::vector<AXNode> children;
        children.reserve(it->size());
        // Each child skips the array's level: a root at 1 has its array at 2 and its children at
        // 3. An exception from any child abandons the whole tree, as no partial node is returned.
        for (const auto& child : *it)
            children.push_back(decode(child, level + 2));
        node.children = std::move(children);
    }
    return node;
}

nlohmann::json AXNode::encode() const {
    return encode(1);
}

// Counts levels just as decode does, so both directions stop at the same depth. The two must
// change together, or a tree could be written that cannot be read back.
nlohmann::json AXNode::encode(std::size_t level) const {
    if (level > WireCoding::maxNestingDepth)
        throw PelkoClientError::encodingError();
    auto object = nlohmann::json::object();
    WireCoding::put(object, "role", role);
    WireCoding::put(object, "title", title);
    WireCoding::put(object, "label", label);
    WireCoding::put(object, "value", value);
    WireCoding::put(object, "frame", frame);
    if (children) {
        if (level + 1 > WireCoding::maxNestingDepth)
            throw PelkoClientError::encodingError();
        auto array = nlohmann::json::array();
        for (const auto& child : *children)
            array.push_back(child.encode(level + 2));
        object["children"] = std::move(array);
    }
    return object;
}

// Only "app" and "bundleId" must be present; a reply without a process number, window, frame or
// tree is still valid.
AXTreeResponse AXTreeResponse::decode(const nlohmann::json& value) {
    return {
        WireCoding::required<std::string>(value, "app"),
        WireCoding::required<std::string>(value, "bundleId"),
        WireCoding::optional<std::int32_t>(value, "pid"),
        WireCoding::optional<std::string>(value, "window"),
        WireCoding::optional<AXFrame>(value, "frame"),
        WireCoding::optional<AXNode>(value, "tree"),
    };
}

// Absent optionals leave no key behind, so a field read as null is not written as null again.
nlohmann::json AXTreeResponse::encode() const {
    auto object = nlohmann::json::object();
    WireCoding::put(object, "app", app);
    WireCoding::put(object, "bundleId", bundleId);
    WireCoding::put(object, "pid", pid);
    WireCoding::put(object, "window", window);
    WireCoding::put(object, "frame", frame);
    WireCoding::put(object, "tree", tree);
    return object;
}

}  // namespace pelko::kit
