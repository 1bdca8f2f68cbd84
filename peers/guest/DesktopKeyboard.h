#pragma once
// Keyboard input: typed text, named keys with modifiers ("cmd", "shift", "ctrl", "alt") and the
// menu shortcuts they stand for.

#include "peers/guest/DesktopApps.h"
#include "peers/guest/DesktopCommands.h"
#include "peers/guest/DesktopLayout.h"

#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

class DesktopKeyboard {
public:
    DesktopKeyboard(DesktopState& state, DesktopApps& apps, const DesktopLayout& layout,
                    DesktopCommands& commands)
        : m_state(state), m_apps(apps), m_layout(layout), m_commands(commands) {}

    // Keys by name ("return", "tab", "a", …) with modifiers.
    void keyboardInput(const std::optional<std::string>& text, const std::vector<std::string>& keys,
                       const std::vector<std::string>& modifiers);
    // One key transition from the display: only presses act.
    void keyEvent(const std::string& key, const std::string& text, const std::vector<std::string>& modifiers,
                  bool down);

private:
    void pressKey(const std::string& key, const std::vector<std::string>& modifiers);
    void focusNext(GuestWindow& window);

    DesktopState& m_state;
    DesktopApps& m_apps;
    const DesktopLayout& m_layout;
    DesktopCommands& m_commands;
};

}  // namespace pelko::guest
