#pragma once
// Where everything is on the screen: the menu bar, the Dock, each window and its controls. The
// accessibility tree, the drawn screen and hit testing all read these same elements.

#include "peers/guest/DesktopElement.h"
#include "peers/guest/DesktopState.h"

#include <string>
#include <utility>
#include <vector>

namespace pelko::guest {

class DesktopLayout {
public:
    static constexpr int menuBarHeight = 24;
    static constexpr int titleBarHeight = 28;
    static constexpr int rowHeight = 22;

    explicit DesktopLayout(const DesktopState& state) : m_state(state) {}

    // What the screen shows, back to front: windows of the visible apps, the Dock, the menu bar,
    // an open menu.
    std::vector<DesktopElement> scene() const;
    DesktopElement menuBarFor(const GuestApp& app) const;
    DesktopElement dock() const;
    DesktopElement windowElement(const GuestWindow& window) const;
    DesktopElement applicationElement(const GuestApp& app) const;
    // The entries of a guest folder as Finder lists them: sorted, hidden ones left out.
    std::vector<std::pair<std::string, bool>> folderEntries(const std::string& folder) const;

private:
    const DesktopState& m_state;
};

}  // namespace pelko::guest
