#pragma once
// Running applications and their windows: launching, raising, quitting, opening windows, and
// showing a guest folder or file in the application that opens it.

#include "kit/protocol/AXTarget.h"
#include "kit/protocol/AppListResponse.h"
#include "peers/guest/DesktopState.h"

#include <string>
#include <vector>

namespace pelko::guest {

class DesktopApps {
public:
    explicit DesktopApps(DesktopState& state) : m_state(state) {}

    // The bundle identifier of a known application with this name, or of a generic one.
    static std::string bundleIdForName(const std::string& name);
    // Applications, front first.
    std::vector<kit::AppInfo> apps() const;

    // Throws GuestError (404) for an identifier no application has.
    void launch(const std::string& bundleId);
    void activate(const std::string& bundleId);
    void quit(const std::string& bundleId);
    // Brings the named application to the front, launching it first when it is not running.
    void bringToFront(const std::string& name);
    // Shows a folder in Finder or a text file in TextEdit.
    void openPath(const std::string& guestPath);
    // Opens an entry of the folder a Finder window shows.
    void openEntry(GuestWindow& window, const std::string& name);

    GuestApp* findApp(const std::string& bundleId);
    GuestApp& startApp(const std::string& name, const std::string& bundleId);
    // The application a request names; the front one when it names none.
    GuestApp& targetApp(const kit::AXTarget& target);
    const GuestApp& targetApp(const kit::AXTarget& target) const;
    // Moves the application to the front: pointers and references to applications then name
    // whatever moved into their places, so go on with the front one.
    void raise(GuestApp& app);
    GuestWindow& openWindow(GuestApp& app, GuestWindow::Kind kind, const std::string& title);
    void closeWindow(GuestApp& app, int windowID);
    GuestWindow* frontWindow();
    GuestWindow* windowByID(int windowID);
    void showFolder(GuestWindow& window, const std::string& folder);
    void appendTerminalOutput(int windowID, const std::string& text);

private:
    void openDefaultWindow(GuestApp& app);
    // Finder's front window, opened when it has none, with Finder raised.
    GuestWindow& finderWindow();

    DesktopState& m_state;
};

}  // namespace pelko::guest
