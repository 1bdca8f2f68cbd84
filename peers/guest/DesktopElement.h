#pragma once
// One element of the guest's screen: what the accessibility tree reports, what the screen shows
// and what pointer input hits are the same element.

#include <QRect>

#include <string>
#include <vector>

namespace pelko::guest {

struct DesktopElement {
    std::string role;
    std::string title;
    std::string label;
    std::string value;
    QRect frame;
    // What pressing it does, in the desktop's own terms ("close", "row:<name>", "menu:File", …).
    std::string command;
    bool editable = false;
    bool focused = false;
    bool selected = false;
    std::vector<DesktopElement> children;
    bool operator==(const DesktopElement&) const = default;
};

}  // namespace pelko::guest
