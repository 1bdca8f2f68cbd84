#pragma once
// What the desktop's commands do: menu items, pressed controls, typed text, copy and paste,
// saving a document and running a Terminal command line.

#include "peers/guest/DesktopApps.h"
#include "peers/guest/DesktopElement.h"
#include "peers/guest/DesktopState.h"

#include <string>

namespace pelko::guest {

class DesktopCommands {
public:
    DesktopCommands(DesktopState& state, DesktopApps& apps) : m_state(state), m_apps(apps) {}

    // Throws GuestError (404) for an item the menu does not have.
    void runMenuItem(GuestApp& app, const std::string& menu, const std::string& item);
    // Presses an element of the screen (a menu, a menu item, a control); `twice` opens what a
    // double click opens.
    void press(GuestApp& app, GuestWindow* window, const DesktopElement& element, bool twice);
    // Types into the focused text of the front window.
    void typeText(const std::string& text);
    // The text the window's focused control edits, if it edits one.
    std::string* focusedText(GuestWindow& window);
    void runTerminal(GuestWindow& window);

private:
    void copySelection(bool cut);
    void paste();
    void saveDocument(GuestWindow& window);

    DesktopState& m_state;
    DesktopApps& m_apps;
};

}  // namespace pelko::guest
