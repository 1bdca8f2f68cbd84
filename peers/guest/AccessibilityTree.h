#pragma once
// The desktop as assistive software sees it: each application's tree of elements, the focused
// element, the numbered list of what is visible, and actions and values applied by label or role.

#include "kit/protocol/AXTarget.h"
#include "kit/protocol/AXTreeResponse.h"
#include "kit/protocol/BatchResponse.h"
#include "peers/guest/DesktopApps.h"
#include "peers/guest/DesktopCommands.h"
#include "peers/guest/DesktopLayout.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

class AccessibilityTree {
public:
    AccessibilityTree(DesktopState& state, DesktopApps& apps, const DesktopLayout& layout,
                      DesktopCommands& commands)
        : m_state(state), m_apps(apps), m_layout(layout), m_commands(commands) {}

    std::vector<kit::AXTreeResponse> trees(const kit::AXTarget& target, int depth) const;
    void performAction(const kit::AXTarget& target, const std::optional<std::string>& label,
                       const std::optional<std::string>& role, const std::string& action);
    void triggerMenuItem(const kit::AXTarget& target, const std::vector<std::string>& path);
    void setValue(const kit::AXTarget& target, const std::optional<std::string>& label,
                  const std::optional<std::string>& role, const std::string& value);
    nlohmann::json focusedElement(const kit::AXTarget& target) const;
    // Every visible element, numbered front to back.
    std::vector<kit::BatchElement> elements() const;
    // Whether an element with this label (or title) is on screen.
    bool hasElement(const std::string& label, const std::optional<std::string>& role) const;

private:
    struct Found {
        int windowID = 0;
        DesktopElement element;
    };
    // The element of the application with this label and role, or its focused one when neither
    // is given; windows front to back, then the menu bar.
    std::optional<Found> find(const GuestApp& app, const std::optional<std::string>& label,
                              const std::optional<std::string>& role) const;

    DesktopState& m_state;
    DesktopApps& m_apps;
    const DesktopLayout& m_layout;
    DesktopCommands& m_commands;
};

}  // namespace pelko::guest
