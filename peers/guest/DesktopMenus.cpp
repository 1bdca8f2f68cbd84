/*
 * Lists the menu bar's titles and each menu's items, chosen by the app's bundle ID. The layout
 * builds the menus from these lists and the keyboard looks shortcuts up in them by exact text, so
 * renaming an item here also means renaming it there.
 */
#include "peers/guest/DesktopMenus.h"

#include "peers/guest/KnownApps.h"

namespace pelko::guest {

std::vector<std::string> menuTitles(const GuestApp& app) {
    return {"Apple", app.name, "File", "Edit", "Window"};
}

std::vector<std::string> menuItems(const GuestApp& app, const std::string& menu) {
    if (menu == "Apple")
        return {"Shut Down…"};
    if (menu == app.name) {
        if (app.bundleId == finderID)
            return {"About Finder", "Hide Finder"};
        return {"About " + app.name, "Hide " + app.name, "Quit " + app.name};
    }
    // The first item matters beyond its place on screen, because Cmd+N runs it.
    if (menu == "File") {
        if (app.bundleId == finderID)
            return {"New Finder Window", "New Folder", "Close Window"};
        if (app.bundleId == textEditID)
            return {"New", "Save", "Close Window"};
        if (app.bundleId == terminalID)
            return {"New Window", "Close Window"};
        return {"Close Window"};
    }
    if (menu == "Edit")
        return {"Cut", "Copy", "Paste", "Select All"};
    if (menu == "Window")
        return {"Bring All to Front"};
    return {};
}

}  // namespace pelko::guest
