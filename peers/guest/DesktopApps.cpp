/*
 * Keeps the simulated desktop's applications and windows as ordered lists in the shared
 * DesktopState, where position is what counts: the first application is the active one, and its
 * first window is the front window. Launching, activating and opening by name end either in raise,
 * which moves an entry forward, or in startApp, which inserts a new one and gives it a default
 * window. Paths go through the guest file system's resolve before the host is touched, then on to
 * Finder or TextEdit. Since both raise and startApp shift the list, the callers here pick up
 * m_state.apps.front() again afterwards instead of using an older pointer.
 */
#include "peers/guest/DesktopApps.h"

#include "peers/guest/DesktopLayout.h"
#include "peers/guest/DesktopNames.h"
#include "peers/guest/DesktopServices.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/KnownApps.h"
#include "platform/text/WellFormedUTF8.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::guest {

namespace {

constexpr std::size_t maxTerminalText = 64 * 1024;
constexpr std::uintmax_t maxOpenedTextFile = 1024 * 1024;

}  // namespace

// A known name must match exactly, including case. Otherwise the identifier is built from the
// name's letters and digits in lower case, so "My App 2" gives "org.pelkovm.guest.myapp2", and a
// name with none of them ends in "app".
std::string DesktopApps::bundleIdForName(const std::string& name) {
    for (const auto& known : knownApps)
        if (name == known.name)
            return known.bundleId;
    std::string suffix;
    // The casts to unsigned char matter: std::isalnum and std::tolower are undefined for negative
    // values, which the bytes of a non-ASCII name can be where char is signed.
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            suffix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return "org.pelkovm.guest." + (suffix.empty() ? std::string("app") : suffix);
}

std::vector<kit::AppInfo> DesktopApps::apps() const {
    std::vector<kit::AppInfo> list;
    for (std::size_t i = 0; i < m_state.apps.size(); ++i)
        list.push_back({m_state.apps[i].name, m_state.apps[i].bundleId, m_state.apps[i].pid, i == 0});
    return list;
}

GuestApp* DesktopApps::findApp(const std::string& bundleId) {
    for (auto& app : m_state.apps)
        if (app.bundleId == bundleId)
            return &app;
    return nullptr;
}

// Inserts at the front, so the other applications move back one place. The window is opened only
// after the insert, on the stored application and not on the local one that was moved from.
GuestApp& DesktopApps::startApp(const std::string& name, const std::string& bundleId) {
    GuestApp app;
    app.name = name;
    app.bundleId = bundleId;
    app.pid = m_state.nextPid++;
    m_state.apps.insert(m_state.apps.begin(), std::move(app));
    openDefaultWindow(m_state.apps.front());
    return m_state.apps.front();
}

void DesktopApps::openDefaultWindow(GuestApp& app) {
    if (app.bundleId == finderID)
        showFolder(openWindow(app, GuestWindow::Kind::finder, ""), m_state.home);
    else if (app.bundleId == textEditID)
        openWindow(app, GuestWindow::Kind::editor, "Untitled");
    else if (app.bundleId == terminalID)
        openWindow(app, GuestWindow::Kind::terminal, "Terminal");
    else
        openWindow(app, GuestWindow::Kind::plain, app.name).text = app.name;
}

// The new window becomes the application's front one. The returned reference holds only until that
// application's window list changes again.
GuestWindow& DesktopApps::openWindow(GuestApp& app, GuestWindow::Kind kind, const std::string& title) {
    GuestWindow window;
    window.id = m_state.nextWindowID++;
    window.kind = kind;
    window.title = title;
    // Windows cascade in steps of 28 pixels and start over after eight. On a desktop 800 wide the
    // window is 660 wide, so id 5 has offset 112 and would start at 152, but is held at 140 to
    // stay inside the right edge.
    const int offset = ((window.id - 1) % 8) * 28;
    const int w = std::min(660, m_state.width - 80);
    const int h = std::min(440, m_state.height - 120);
    window.frame = QRect(std::min(40 + offset, m_state.width - w),
                         std::min(DesktopLayout::menuBarHeight + 36 + offset, m_state.height - h), w, h);
    window.focus = kind == GuestWindow::Kind::editor     ? "text"
                   : kind == GuestWindow::Kind::terminal ? "input"
                   : kind == GuestWindow::Kind::finder   ? "list"
                                                         : "";
    app.windows.insert(app.windows.begin(), std::move(window));
    return app.windows.front();
}

// The application must be an element of m_state.apps, because it is looked up by address. Rotating
// keeps the order of the rest: raising C in A, B, C gives C, A, B.
void DesktopApps::raise(GuestApp& app) {
    app.hidden = false;
    const auto at =
        std::find_if(m_state.apps.begin(), m_state.apps.end(), [&](const GuestApp& a) { return &a == &app; });
    std::rotate(m_state.apps.begin(), at, at + 1);
}

GuestWindow* DesktopApps::frontWindow() {
    auto& app = m_state.apps.front();
    return app.windows.empty() ? nullptr : &app.windows.front();
}

void DesktopApps::launch(const std::string& bundleId) {
    if (auto* app = findApp(bundleId)) {
        raise(*app);
        GuestApp& front = m_state.apps.front();
        // An application can run with all its windows closed; launching it again gives it a fresh
        // default window, which activate does not do.
        if (front.windows.empty())
            openDefaultWindow(front);
        return;
    }
    for (const auto& known : knownApps)
        if (bundleId == known.bundleId) {
            startApp(known.name, known.bundleId);
            return;
        }
    throw GuestError::notFound("No application with the bundle identifier " + bundleId + " is installed.");
}

void DesktopApps::activate(const std::string& bundleId) {
    auto* app = findApp(bundleId);
    if (!app)
        throw GuestError::notFound("No running application has the bundle identifier " + bundleId + ".");
    raise(*app);
}

void DesktopApps::quit(const std::string& bundleId) {
    auto* app = findApp(bundleId);
    if (!app)
        throw GuestError::notFound("No running application has the bundle identifier " + bundleId + ".");
    // Finder has to stay: finderWindow dereferences its lookup without a check, and frontWindow
    // takes the first application without testing for an empty list.
    if (bundleId == finderID)
        throw GuestError::forbidden("Finder cannot be quit.");
    std::erase_if(m_state.apps, [&](const GuestApp& a) { return a.bundleId == bundleId; });
    m_state.openMenu.clear();
}

void DesktopApps::bringToFront(const std::string& name) {
    for (auto& app : m_state.apps)
        if (app.name == name) {
            raise(app);
            return;
        }
    startApp(name, bundleIdForName(name));
}

void DesktopApps::openPath(const std::string& guestPath) {
    auto& files = m_state.services->files();
    const auto location = files.resolve(guestPath);
    std::error_code error;
    const auto status = fs::status(location.host, error);
    if (error || !fs::exists(status))
        throw GuestError::notFound("No such file or folder: " + location.guest + ".");
    if (fs::is_directory(status)) {
        showFolder(finderWindow(), location.guest);
        return;
    }
    std::string text;
    // The size is checked before reading, so a file above the limit is never loaded into memory.
    // One of exactly 1 MiB is still opened.
    const auto size = fs::file_size(location.host, error);
    if (!error && size <= maxOpenedTextFile) {
        std::ifstream in(location.host, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    // Whatever cannot be shown as text is revealed instead: Finder goes to the folder that holds
    // it and selects its name.
    if (error || size > maxOpenedTextFile || !platform::isWellFormedUTF8(text)) {
        GuestWindow& window = finderWindow();
        showFolder(window, parentFolder(location.guest));
        window.selection = lastComponent(location.guest);
        return;
    }
    if (auto* running = findApp(textEditID))
        raise(*running);
    else
        startApp("TextEdit", textEditID);
    GuestApp& editor = m_state.apps.front();
    // A sole window with no file and no text is reused, so the "Untitled" window that startApp has
    // just opened takes the document instead of staying behind it empty.
    auto& window = (editor.windows.size() == 1 && editor.windows.front().filePath.empty() &&
                    editor.windows.front().text.empty())
                       ? editor.windows.front()
                       : openWindow(editor, GuestWindow::Kind::editor, "");
    window.text = text;
    window.filePath = location.guest;
    window.title = lastComponent(location.guest);
    window.allSelected = false;
}

GuestWindow& DesktopApps::finderWindow() {
    raise(*findApp(finderID));
    GuestApp& finder = m_state.apps.front();
    return finder.windows.empty() ? openWindow(finder, GuestWindow::Kind::finder, "")
                                  : finder.windows.front();
}

// Scroll position and selection belong to the folder shown before, so both are reset.
void DesktopApps::showFolder(GuestWindow& window, const std::string& folder) {
    window.folder = folder;
    window.scroll = 0;
    window.selection.clear();
    window.title = folder == "/" ? "Macintosh HD" : lastComponent(folder);
}

void DesktopApps::openEntry(GuestWindow& window, const std::string& name) {
    // The root is left out of the join, so "/" and "Users" give "/Users" and not "//Users". The
    // path must be built before showFolder runs, since name may be a reference to
    // window.selection, which showFolder clears.
    const std::string path = (window.folder == "/" ? "" : window.folder) + "/" + name;
    const auto location = m_state.services->files().resolve(path);
    std::error_code error;
    if (location.isShareList || fs::is_directory(location.host, error))
        showFolder(window, location.guest);
    else
        openPath(location.guest);
}

// Shares the const lookup; casting the const away is sound because this overload is called on a
// non-const object.
GuestApp& DesktopApps::targetApp(const kit::AXTarget& target) {
    return const_cast<GuestApp&>(static_cast<const DesktopApps&>(*this).targetApp(target));
}

const GuestApp& DesktopApps::targetApp(const kit::AXTarget& target) const {
    switch (target.kind()) {
        case kit::AXTarget::Kind::pid:
            for (const auto& app : m_state.apps)
                if (app.pid == target.processID())
                    return app;
            throw GuestError::notFound("No application has the process identifier " +
                                       std::to_string(target.processID()) + ".");
        case kit::AXTarget::Kind::app:
            for (const auto& app : m_state.apps)
                if (app.name == target.appName() || app.bundleId == target.appName())
                    return app;
            throw GuestError::notFound("No application named " + target.appName() + " is running.");
        default:
            return m_state.apps.front();
    }
}

GuestWindow* DesktopApps::windowByID(int windowID) {
    for (auto& app : m_state.apps)
        for (auto& window : app.windows)
            if (window.id == windowID)
                return &window;
    return nullptr;
}

void DesktopApps::closeWindow(GuestApp& app, int windowID) {
    std::erase_if(app.windows, [&](const GuestWindow& window) { return window.id == windowID; });
}

// The window is found by id each time, so output for a window that has since been closed is
// dropped. Beyond 64 KiB the oldest bytes go first and the newest stay.
void DesktopApps::appendTerminalOutput(int windowID, const std::string& text) {
    auto* window = windowByID(windowID);
    if (!window)
        return;
    window->text += text;
    if (window->text.size() > maxTerminalText)
        window->text.erase(0, window->text.size() - maxTerminalText);
}
}  // namespace pelko::guest
