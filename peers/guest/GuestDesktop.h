#pragma once
// The guest's desktop: running applications with their windows, menus and controls, the focus,
// and what pointer and keyboard input do to them. It is a small but real model: Finder lists and
// opens folders of the guest's file system, TextEdit edits and saves text, Terminal runs commands.
// Not thread-safe: the owner calls it under its lock.

#include "kit/protocol/AXTarget.h"
#include "kit/protocol/AXTreeResponse.h"
#include "kit/protocol/AppListResponse.h"
#include "kit/protocol/BatchResponse.h"
#include "peers/guest/ClipboardContent.h"
#include "peers/guest/DesktopElement.h"

#include <QImage>
#include <QPoint>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelko::guest {

class GuestFileSystem;

// What the desktop needs from the rest of the guest; called with the owner's lock held.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual std::optional<ClipboardContent> currentClipboard() = 0;
    virtual void replaceClipboard(ClipboardContent content) = 0;
    virtual GuestFileSystem& files() = 0;
    // Runs a Terminal command in the background; its output comes back through appendTerminalOutput.
    virtual void startTerminalCommand(int windowID, const std::string& command) = 0;
    virtual void shutDown() = 0;
    virtual void note(const std::string& message) = 0;
};

struct GuestWindow {
    enum class Kind { finder, editor, terminal, plain };

    int id = 0;
    Kind kind = Kind::plain;
    std::string title;
    QRect frame;
    std::string focus;   // the command of the focused control, empty for none
    std::string folder;  // finder: the guest folder shown
    int scroll = 0;
    std::string selection;  // finder: the selected entry
    std::string text;       // editor: the document; terminal: the output; plain: the message
    std::string input;      // terminal: the command line
    std::string filePath;   // editor: the guest file, empty while untitled
    bool allSelected = false;
};

struct GuestApp {
    std::string name;
    std::string bundleId;
    int pid = 0;
    bool hidden = false;
    std::vector<GuestWindow> windows;  // front to back
};

class GuestDesktop {
public:
    GuestDesktop(int width, int height, bool recovery, std::string home);

    void setServices(DesktopServices* services) { m_services = services; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    QPoint pointer() const { return m_pointer; }
    // The display follows the view that shows it: the next picture has the new size, and the
    // pointer stays on the screen.
    void resize(int width, int height);

    // Applications, front first.
    std::vector<kit::AppInfo> apps() const;
    const GuestApp& frontApp() const { return m_apps.front(); }
    // The bundle identifier of a known application with this name, or of a generic one.
    static std::string bundleIdForName(const std::string& name);
    // Throws GuestError (404) for an identifier no application has.
    void launch(const std::string& bundleId);
    void activate(const std::string& bundleId);
    void quit(const std::string& bundleId);
    // Brings the named application to the front, launching it first when it is not running.
    void bringToFront(const std::string& name);
    // Shows a folder in Finder or a text file in TextEdit.
    void openPath(const std::string& guestPath);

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

    struct PointerEvent {
        std::string action;
        std::optional<double> x{}, y{};
        std::string button = "left";
        std::optional<std::string> label{};
        std::optional<double> endX{}, endY{}, deltaX{}, deltaY{};
    };
    // Returns what was hit.
    nlohmann::json pointerEvent(const PointerEvent& event);
    // Keys by name ("return", "tab", "a", …) with modifiers ("cmd", "shift", "ctrl", "alt").
    void keyboardInput(const std::optional<std::string>& text, const std::vector<std::string>& keys,
                       const std::vector<std::string>& modifiers);
    // One key transition from the display: only presses act.
    void keyEvent(const std::string& key, const std::string& text, const std::vector<std::string>& modifiers,
                  bool down);

    void setWaitIndicator(bool shown) { m_waitIndicator = shown; }
    void setNetworkAttached(bool attached) { m_networkAttached = attached; }
    void appendTerminalOutput(int windowID, const std::string& text);

    // What the screen shows, back to front: windows of the visible apps, the menu bar, an open menu.
    std::vector<DesktopElement> scene() const;
    bool recovery() const { return m_recovery; }
    bool waitIndicator() const { return m_waitIndicator; }
    bool networkAttached() const { return m_networkAttached; }
    const std::string& openMenu() const { return m_openMenu; }
    QImage render() const;

    nlohmann::json save() const;
    void restore(const nlohmann::json& state);

private:
    struct Hit {
        GuestApp* app = nullptr;
        GuestWindow* window = nullptr;
        std::optional<DesktopElement> element;
        bool titleBar = false;
    };

    GuestApp* findApp(const std::string& bundleId);
    GuestApp& targetApp(const kit::AXTarget& target);
    const GuestApp& targetApp(const kit::AXTarget& target) const;
    GuestApp& startApp(const std::string& name, const std::string& bundleId);
    void openDefaultWindow(GuestApp& app);
    void raise(GuestApp& app);
    GuestWindow& openWindow(GuestApp& app, GuestWindow::Kind kind, const std::string& title);
    GuestWindow* frontWindow();

    DesktopElement menuBarFor(const GuestApp& app) const;
    DesktopElement dock() const;
    std::vector<std::string> menuItems(const GuestApp& app, const std::string& menu) const;
    DesktopElement windowElement(const GuestWindow& window) const;
    DesktopElement applicationElement(const GuestApp& app) const;
    std::vector<std::pair<std::string, bool>> folderEntries(const std::string& folder) const;

    void runMenuItem(GuestApp& app, const std::string& menu, const std::string& item);
    void press(GuestApp& app, GuestWindow* window, const DesktopElement& element, bool twice);
    void closeWindow(GuestApp& app, int windowID);
    void typeText(const std::string& text);
    void pressKey(const std::string& key, const std::vector<std::string>& modifiers);
    void focusNext(GuestWindow& window);
    std::string* focusedText(GuestWindow& window);
    void copySelection(bool cut);
    void paste();
    void saveDocument(GuestWindow& window);
    void openEntry(GuestWindow& window, const std::string& name);
    void showFolder(GuestWindow& window, const std::string& folder);
    Hit hitTest(QPoint point);
    // The front-most element the screen shows at the point.
    std::optional<DesktopElement> elementAt(QPoint point) const;
    void click(QPoint point, bool twice, bool secondary);
    void runTerminal(GuestWindow& window);
    struct Found {
        int windowID = 0;
        DesktopElement element;
    };
    std::optional<Found> find(const GuestApp& app, const std::optional<std::string>& label,
                              const std::optional<std::string>& role) const;
    GuestWindow* windowByID(int windowID);

    int m_width;
    int m_height;
    bool m_recovery;
    std::string m_home;
    bool m_waitIndicator = false;
    bool m_networkAttached = true;
    DesktopServices* m_services = nullptr;
    std::vector<GuestApp> m_apps;  // front first
    int m_nextPid = 401;
    int m_nextWindowID = 1;
    QPoint m_pointer;
    std::string m_openMenu;  // title of the menu shown open, empty for none
    std::optional<QPoint> m_dragStart;
    int m_dragWindow = 0;
    std::chrono::steady_clock::time_point m_lastClick;
    QPoint m_lastClickPoint;
};

}  // namespace pelko::guest
