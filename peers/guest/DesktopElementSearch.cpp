/*
 * Walks a tree of screen elements depth first and turns one element into JSON for replies. The
 * pointers it returns lead into the tree that was passed in, so they end with it: a caller that
 * builds a tree on the spot must copy what it needs first.
 */
#include "peers/guest/DesktopElementSearch.h"

namespace pelko::guest {

const DesktopElement* findElement(const DesktopElement& root, const std::optional<std::string>& label,
                                  const std::optional<std::string>& role) {
    const bool labelMatches = !label || root.label == *label || root.title == *label;
    const bool roleMatches = !role || root.role == *role;
    // With neither label nor role given both tests pass, so the last condition keeps the root from
    // matching then.
    if (labelMatches && roleMatches && (label || role))
        return &root;
    for (const auto& child : root.children)
        if (const auto* found = findElement(child, label, role))
            return found;
    return nullptr;
}

const DesktopElement* findFocused(const DesktopElement& root) {
    if (root.focused)
        return &root;
    for (const auto& child : root.children)
        if (const auto* found = findFocused(child))
            return found;
    return nullptr;
}

const DesktopElement* deepestAt(const DesktopElement& element, QPoint point) {
    if (!element.frame.contains(point))
        return nullptr;
    // Children are tried only inside a frame that holds the point; where siblings overlap, the
    // first one wins.
    for (const auto& child : element.children)
        if (const auto* found = deepestAt(child, point))
            return found;
    return &element;
}

nlohmann::json describe(const DesktopElement& element) {
    nlohmann::json object = {{"role", element.role}};
    if (!element.label.empty())
        object["label"] = element.label;
    if (!element.title.empty())
        object["title"] = element.title;
    // An editable element reports its value even when empty, which tells an empty field from an
    // element without a value.
    if (!element.value.empty() || element.editable)
        object["value"] = element.value;
    object["frame"] = {{"x", element.frame.x()},
                       {"y", element.frame.y()},
                       {"width", element.frame.width()},
                       {"height", element.frame.height()}};
    return object;
}

}  // namespace pelko::guest
