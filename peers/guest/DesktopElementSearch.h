#pragma once
// Finding elements in a tree of the screen's elements, by label and role, by focus or by point.

#include "peers/guest/DesktopElement.h"

#include <QPoint>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace pelko::guest {

// The first element, depth first, whose label or title and role match those given (at least one).
const DesktopElement* findElement(const DesktopElement& root, const std::optional<std::string>& label,
                                  const std::optional<std::string>& role);
const DesktopElement* findFocused(const DesktopElement& root);
// The innermost element whose frame holds the point.
const DesktopElement* deepestAt(const DesktopElement& element, QPoint point);
// An element as the API reports it: role, label, title, value and frame.
nlohmann::json describe(const DesktopElement& element);

}  // namespace pelko::guest
