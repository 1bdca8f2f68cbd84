#pragma once
// The menus of the menu bar and the items each application has in them.

#include "peers/guest/DesktopState.h"

#include <string>
#include <vector>

namespace pelko::guest {

// The menu bar's titles, left to right, for the application in front.
std::vector<std::string> menuTitles(const GuestApp& app);
// The items of one menu; none for a menu the application does not have.
std::vector<std::string> menuItems(const GuestApp& app, const std::string& menu);

}  // namespace pelko::guest
