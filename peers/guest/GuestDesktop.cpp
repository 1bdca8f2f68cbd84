// The desktop model: layout of menus, windows and controls (shared by the accessibility tree,
// the screen and hit testing), and what actions, menu items and input do to it.
#include "peers/guest/GuestDesktop.h"

#include "kit/protocol/HTTPText.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "peers/guest/ScreenRenderer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace pelko::guest {

namespace {

constexpr int menuBarHeight = 24;
constexpr int titleBarHeight = 28;
constexpr int rowHeight = 22;
constexpr std::size_t maxTerminalText = 64 * 1024;
constexpr std::uintmax_t maxOpenedTextFile = 1024 * 1024;

const char* const finderID = "com.apple.finder";
const char* const textEditID = "com.apple.TextEdit";
const char* const terminalID = "com.apple.Terminal";

struct KnownApp {
    const char* name;
    const char* bundleId;
};
constexpr KnownApp knownApps[] = {{"Finder", finderID}, {"TextEdit", textEditID}, {"Terminal", terminalID}};

std::string folded(std::string_view text) {
    std::string result;
    for (char c : text)
        if (c != '_' && c != '-' && c != ' ')
            result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return result;
}

bool sameMenuTitle(const std::string& a, const std::string& b) {
    const auto plain = [](std::string s) {
        for (auto at = s.find("…"); at != std::string::npos; at = s.find("…"))
            s.replace(at, std::string("…").size(), "...");
        return s;
    };
    return plain(a) == plain(b);
}

void removeLastCharacter(std::string& text) {
    if (text.empty())
        return;
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    text.erase(at);
}

const DesktopElement* findElement(const DesktopElement& root, const std::optional<std::string>& label,
                                  const std::optional<std::string>& role) {
    const bool labelMatches = !label || root.label == *label || root.title == *label;
    const bool roleMatches = !role || root.role == *role;
    if (labelMatches && roleMatches && (label || role))
        return &root;
    for (const auto& child : root.children)
        if (const auto* found = findElement(child, label, role))
            return found;
    return nullptr;
}

const DesktopElement* findFocused(const DesktopElement& root) {
    if (root.focused)
        return &root;
    for (const auto& child : root.children)
        if (const auto* found = findFocused(child))
            return found;
    return nullptr;
}

const DesktopElement* deepestAt(const DesktopElement& element, QPoint point) {
    if (!element.frame.contains(point))
        return nullptr;
    for (const auto& child : element.children)
        if (const auto* found = deepestAt(child, point))
            return found;
    return &element;
}

kit::AXNode toNode(const DesktopElement& element, int level, int depth) {
    kit::AXNode node;
    if (!element.role.empty())
        node.role = element.role;
    if (!element.title.empty())
        node.title = element.title;
    if (!element.label.empty())
        node.label = element.label;
    if (!element.value.empty() || element.editable)
        node.value = element.value;
    node.frame = kit::AXFrame{double(element.frame.x()), double(element.frame.y()),
                              double(element.frame.width()), double(element.frame.height())};
    if (!element.children.empty() && (depth < 0 || level < depth)) {
        node.children.emplace();
        for (const auto& child : element.children)
            node.children->push_back(toNode(child, level + 1, depth));
    }
    return node;
}

nlohmann::json describe(const DesktopElement& element) {
    nlohmann::json object = {{"role", element.role}};
    if (!element.label.empty())
        object["label"] = element.label;
    if (!element.title.empty())
        object["title"] = element.title;
    if (!element.value.empty() || element.editable)
        object["value"] = element.value;
    object["frame"] = {{"x", element.frame.x()},
                       {"y", element.frame.y()},
                       {"width", element.frame.width()},
                       {"height", element.frame.height()}};
    return object;
}

std::string parentFolder(const std::string& folder) {
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return folder.substr(0, slash);
}

std::string lastComponent(const std::string& guestPath) {
    const auto slash = guestPath.rfind('/');
    return slash == std::string::npos ? guestPath : guestPath.substr(slash + 1);
}

QRect frameFromJSON(const nlohmann::json& value) {
    return QRect(value.at(0).get<int>(), value.at(1).get<int>(), value.at(2).get<int>(),
                 value.at(3).get<int>());
}

}  // namespace

GuestDesktop::GuestDesktop(int width, int height, bool recovery, std::string home)
    : m_width(width),
      m_height(height),
      m_recovery(recovery),
      m_home(std::move(home)),
      m_pointer(width / 2, height / 2) {
    auto& finder = startApp("Finder", finderID);
    if (recovery) {
        auto& window = openWindow(finder, GuestWindow::Kind::plain, "Recovery");
        window.text = "Recovery: reinstall or repair the system.";
    }
}

void GuestDesktop::resize(int width, int height) {
    m_width = width;
    m_height = height;
    m_pointer = QPoint(std::clamp(m_pointer.x(), 0, width - 1), std::clamp(m_pointer.y(), 0, height - 1));
}

std::string GuestDesktop::bundleIdForName(const std::string& name) {
    for (const auto& known : knownApps)
        if (name == known.name)
            return known.bundleId;
    std::string suffix;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            suffix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return "org.pelkovm.guest." + (suffix.empty() ? std::string("app") : suffix);
}

std::vector<kit::AppInfo> GuestDesktop::apps() const {
    std::vector<kit::AppInfo> list;
    for (std::size_t i = 0; i < m_apps.size(); ++i)
        list.push_back({m_apps[i].name, m_apps[i].bundleId, m_apps[i].pid, i == 0});
    return list;
}

GuestApp* GuestDesktop::findApp(const std::string& bundleId) {
    for (auto& app : m_apps)
        if (app.bundleId == bundleId)
            return &app;
    return nullptr;
}

GuestApp& GuestDesktop::startApp(const std::string& name, const std::string& bundleId) {
    GuestApp app;
    app.name = name;
    app.bundleId = bundleId;
    app.pid = m_nextPid++;
    m_apps.insert(m_apps.begin(), std::move(app));
    openDefaultWindow(m_apps.front());
    return m_apps.front();
}

void GuestDesktop::openDefaultWindow(GuestApp& app) {
    if (app.bundleId == finderID)
        showFolder(openWindow(app, GuestWindow::Kind::finder, ""), m_home);
    else if (app.bundleId == textEditID)
        openWindow(app, GuestWindow::Kind::editor, "Untitled");
    else if (app.bundleId == terminalID)
        openWindow(app, GuestWindow::Kind::terminal, "Terminal");
    else
        openWindow(app, GuestWindow::Kind::plain, app.name).text = app.name;
}

GuestWindow& GuestDesktop::openWindow(GuestApp& app, GuestWindow::Kind kind, const std::string& title) {
    GuestWindow window;
    window.id = m_nextWindowID++;
    window.kind = kind;
    window.title = title;
    const int offset = ((window.id - 1) % 8) * 28;
    const int w = std::min(660, m_width - 80);
    const int h = std::min(440, m_height - 120);
    window.frame =
        QRect(std::min(40 + offset, m_width - w), std::min(menuBarHeight + 36 + offset, m_height - h), w, h);
    window.focus = kind == GuestWindow::Kind::editor     ? "text"
                   : kind == GuestWindow::Kind::terminal ? "input"
                   : kind == GuestWindow::Kind::finder   ? "list"
                                                         : "";
    app.windows.insert(app.windows.begin(), std::move(window));
    return app.windows.front();
}

void GuestDesktop::raise(GuestApp& app) {
    app.hidden = false;
    const auto at = std::find_if(m_apps.begin(), m_apps.end(), [&](const GuestApp& a) { return &a == &app; });
    std::rotate(m_apps.begin(), at, at + 1);
}

GuestWindow* GuestDesktop::frontWindow() {
    auto& app = m_apps.front();
    return app.windows.empty() ? nullptr : &app.windows.front();
}

void GuestDesktop::launch(const std::string& bundleId) {
    if (auto* app = findApp(bundleId)) {
        raise(*app);
        if (app->windows.empty())
            openDefaultWindow(m_apps.front());
        return;
    }
    for (const auto& known : knownApps)
        if (bundleId == known.bundleId) {
            startApp(known.name, known.bundleId);
            return;
        }
    throw GuestError::notFound("No application with the bundle identifier " + bundleId + " is installed.");
}

void GuestDesktop::activate(const std::string& bundleId) {
    auto* app = findApp(bundleId);
    if (!app)
        throw GuestError::notFound("No running application has the bundle identifier " + bundleId + ".");
    raise(*app);
}

void GuestDesktop::quit(const std::string& bundleId) {
    auto* app = findApp(bundleId);
    if (!app)
        throw GuestError::notFound("No running application has the bundle identifier " + bundleId + ".");
    if (bundleId == finderID)
        throw GuestError::forbidden("Finder cannot be quit.");
    std::erase_if(m_apps, [&](const GuestApp& a) { return a.bundleId == bundleId; });
    m_openMenu.clear();
}

void GuestDesktop::bringToFront(const std::string& name) {
    for (auto& app : m_apps)
        if (app.name == name) {
            raise(app);
            return;
        }
    startApp(name, bundleIdForName(name));
}

void GuestDesktop::openPath(const std::string& guestPath) {
    auto& files = m_services->files();
    const auto location = files.resolve(guestPath);
    std::error_code error;
    const auto status = fs::status(location.host, error);
    if (error || !fs::exists(status))
        throw GuestError::notFound("No such file or folder: " + location.guest + ".");
    if (fs::is_directory(status)) {
        auto* finder = findApp(finderID);
        raise(*finder);
        GuestWindow& window = finder->windows.empty() ? openWindow(*finder, GuestWindow::Kind::finder, "")
                                                      : finder->windows.front();
        showFolder(window, location.guest);
        return;
    }
    std::string text;
    const auto size = fs::file_size(location.host, error);
    if (!error && size <= maxOpenedTextFile) {
        std::ifstream in(location.host, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    if (error || size > maxOpenedTextFile || !kit::HTTPText::isValidUtf8(text)) {
        auto* finder = findApp(finderID);
        raise(*finder);
        GuestWindow& window = finder->windows.empty() ? openWindow(*finder, GuestWindow::Kind::finder, "")
                                                      : finder->windows.front();
        showFolder(window, parentFolder(location.guest));
        window.selection = lastComponent(location.guest);
        return;
    }
    auto* editor = findApp(textEditID);
    if (!editor)
        editor = &startApp("TextEdit", textEditID);
    raise(*editor);
    auto& window = (editor->windows.size() == 1 && editor->windows.front().filePath.empty() &&
                    editor->windows.front().text.empty())
                       ? editor->windows.front()
                       : openWindow(*editor, GuestWindow::Kind::editor, "");
    window.text = text;
    window.filePath = location.guest;
    window.title = lastComponent(location.guest);
    window.allSelected = false;
}

void GuestDesktop::showFolder(GuestWindow& window, const std::string& folder) {
    window.folder = folder;
    window.scroll = 0;
    window.selection.clear();
    window.title = folder == "/" ? "Macintosh HD" : lastComponent(folder);
}

std::vector<std::pair<std::string, bool>> GuestDesktop::folderEntries(const std::string& folder) const {
    std::vector<std::pair<std::string, bool>> entries;
    if (!m_services)
        return entries;
    try {
        const auto location = m_services->files().resolve(folder);
        if (location.isShareList) {
            for (const auto& mount : m_services->files().mounts())
                entries.emplace_back(mount.name, true);
            return entries;
        }
        std::error_code error;
        for (fs::directory_iterator it(location.host, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("."))
                continue;
            std::error_code typeError;
            entries.emplace_back(name, it->is_directory(typeError));
            if (entries.size() >= 500)
                break;
        }
    } catch (const GuestError&) {
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> GuestDesktop::menuItems(const GuestApp& app, const std::string& menu) const {
    if (menu == "Apple")
        return {"Shut Down…"};
    if (menu == app.name) {
        if (app.bundleId == finderID)
            return {"About Finder", "Hide Finder"};
        return {"About " + app.name, "Hide " + app.name, "Quit " + app.name};
    }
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

DesktopElement GuestDesktop::applicationElement(const GuestApp& app) const {
    DesktopElement root;
    root.role = "AXApplication";
    root.title = app.name;
    root.frame = QRect(0, 0, m_width, m_height);
    for (const auto& window : app.windows)
        root.children.push_back(windowElement(window));
    root.children.push_back(menuBarFor(app));
    return root;
}

DesktopElement GuestDesktop::menuBarFor(const GuestApp& app) const {
    DesktopElement bar;
    bar.role = "AXMenuBar";
    bar.frame = QRect(0, 0, m_width, menuBarHeight);
    int x = 8;
    for (const std::string& title :
         {std::string("Apple"), app.name, std::string("File"), std::string("Edit"), std::string("Window")}) {
        const int width = title == "Apple" ? 30 : 18 + 8 * static_cast<int>(title.size());
        DesktopElement item;
        item.role = "AXMenuBarItem";
        item.title = title;
        item.command = "menubar:" + title;
        item.frame = QRect(x, 0, width, menuBarHeight);
        item.selected = m_openMenu == title;
        const auto titles = menuItems(app, title);
        DesktopElement menu;
        menu.role = "AXMenu";
        menu.title = title;
        menu.frame = QRect(x, menuBarHeight, 240, rowHeight * static_cast<int>(titles.size()) + 8);
        for (std::size_t i = 0; i < titles.size(); ++i) {
            DesktopElement entry;
            entry.role = "AXMenuItem";
            entry.title = titles[i];
            entry.command = "menu:" + title + "\n" + titles[i];
            entry.frame = QRect(x, menuBarHeight + 4 + rowHeight * static_cast<int>(i), 240, rowHeight);
            menu.children.push_back(std::move(entry));
        }
        item.children.push_back(std::move(menu));
        bar.children.push_back(std::move(item));
        x += width;
    }
    return bar;
}

DesktopElement GuestDesktop::windowElement(const GuestWindow& window) const {
    const QRect f = window.frame;
    DesktopElement root;
    root.role = "AXWindow";
    root.title = window.title;
    root.frame = f;
    DesktopElement close;
    close.role = "AXButton";
    close.label = "Close";
    close.command = "close";
    close.frame = QRect(f.x() + 10, f.y() + 8, 13, 13);
    root.children.push_back(close);

    const auto control = [&](std::string role, std::string label, std::string command, QRect frame) {
        DesktopElement element;
        element.role = std::move(role);
        element.label = std::move(label);
        element.command = std::move(command);
        element.frame = frame;
        element.focused = !element.command.empty() && element.command == window.focus;
        return element;
    };
    switch (window.kind) {
        case GuestWindow::Kind::finder: {
            root.children.push_back(
                control("AXButton", "Back", "back", QRect(f.x() + 8, f.y() + 34, 60, 24)));
            auto path =
                control("AXStaticText", "Path", "", QRect(f.x() + 76, f.y() + 34, f.width() - 84, 24));
            path.value = window.folder;
            root.children.push_back(path);
            auto list = control("AXList", "Files", "list",
                                QRect(f.x() + 8, f.y() + 64, f.width() - 16, f.height() - 72));
            int index = 0;
            for (const auto& [name, isDir] : folderEntries(window.folder)) {
                auto row = control("AXRow", name, "row:" + name,
                                   QRect(list.frame.x(), list.frame.y() + (index - window.scroll) * rowHeight,
                                         list.frame.width(), rowHeight));
                row.title = name;
                row.value = isDir ? "folder" : "file";
                row.selected = name == window.selection;
                list.children.push_back(std::move(row));
                ++index;
            }
            root.children.push_back(std::move(list));
            break;
        }
        case GuestWindow::Kind::editor: {
            root.children.push_back(
                control("AXButton", "Save", "save", QRect(f.x() + 8, f.y() + 34, 64, 24)));
            auto text = control("AXTextArea", "Text", "text",
                                QRect(f.x() + 8, f.y() + 64, f.width() - 16, f.height() - 72));
            text.value = window.text;
            text.editable = true;
            text.selected = window.allSelected;
            root.children.push_back(std::move(text));
            break;
        }
        case GuestWindow::Kind::terminal: {
            auto output = control("AXTextArea", "Output", "output",
                                  QRect(f.x() + 8, f.y() + 36, f.width() - 16, f.height() - 82));
            output.value = window.text;
            root.children.push_back(std::move(output));
            auto input = control("AXTextField", "Command", "input",
                                 QRect(f.x() + 8, f.y() + f.height() - 40, f.width() - 16, 30));
            input.value = window.input;
            input.editable = true;
            input.selected = window.allSelected;
            root.children.push_back(std::move(input));
            break;
        }
        case GuestWindow::Kind::plain: {
            auto message =
                control("AXStaticText", "Message", "", QRect(f.x() + 20, f.y() + 48, f.width() - 40, 24));
            message.value = window.text;
            root.children.push_back(std::move(message));
            break;
        }
    }
    return root;
}

DesktopElement GuestDesktop::dock() const {
    std::vector<const GuestApp*> running;
    for (const auto& app : m_apps)
        running.push_back(&app);
    // The Dock keeps launch order, whatever is in front.
    std::sort(running.begin(), running.end(),
              [](const GuestApp* a, const GuestApp* b) { return a->pid < b->pid; });
    DesktopElement dock;
    dock.role = "AXList";
    dock.label = "Dock";
    const int width = static_cast<int>(running.size()) * 56 + 8;
    dock.frame = QRect((m_width - width) / 2, m_height - 70, width, 64);
    int x = dock.frame.x() + 8;
    for (const auto* app : running) {
        DesktopElement item;
        item.role = "AXDockItem";
        item.title = app->name;
        item.label = app->name;
        item.command = "dock:" + app->bundleId;
        item.frame = QRect(x, dock.frame.y() + 8, 48, 48);
        item.selected = app == &m_apps.front();
        dock.children.push_back(std::move(item));
        x += 56;
    }
    return dock;
}

std::vector<DesktopElement> GuestDesktop::scene() const {
    std::vector<DesktopElement> elements;
    for (auto app = m_apps.rbegin(); app != m_apps.rend(); ++app) {
        if (app->hidden)
            continue;
        for (auto window = app->windows.rbegin(); window != app->windows.rend(); ++window)
            elements.push_back(windowElement(*window));
    }
    elements.push_back(dock());
    auto bar = menuBarFor(m_apps.front());
    std::optional<DesktopElement> open;
    for (const auto& item : bar.children)
        if (item.title == m_openMenu)
            open = item.children.front();
    elements.push_back(std::move(bar));
    if (open)
        elements.push_back(std::move(*open));
    return elements;
}

GuestApp& GuestDesktop::targetApp(const kit::AXTarget& target) {
    return const_cast<GuestApp&>(static_cast<const GuestDesktop&>(*this).targetApp(target));
}

const GuestApp& GuestDesktop::targetApp(const kit::AXTarget& target) const {
    switch (target.kind()) {
        case kit::AXTarget::Kind::pid:
            for (const auto& app : m_apps)
                if (app.pid == target.processID())
                    return app;
            throw GuestError::notFound("No application has the process identifier " +
                                       std::to_string(target.processID()) + ".");
        case kit::AXTarget::Kind::app:
            for (const auto& app : m_apps)
                if (app.name == target.appName() || app.bundleId == target.appName())
                    return app;
            throw GuestError::notFound("No application named " + target.appName() + " is running.");
        default:
            return m_apps.front();
    }
}

std::vector<kit::AXTreeResponse> GuestDesktop::trees(const kit::AXTarget& target, int depth) const {
    std::vector<const GuestApp*> chosen;
    if (target.kind() == kit::AXTarget::Kind::all) {
        for (const auto& app : m_apps)
            chosen.push_back(&app);
    } else if (target.kind() == kit::AXTarget::Kind::visible) {
        for (const auto& app : m_apps)
            if (!app.hidden && !app.windows.empty())
                chosen.push_back(&app);
    } else {
        chosen.push_back(&targetApp(target));
    }
    std::vector<kit::AXTreeResponse> result;
    for (const auto* app : chosen) {
        kit::AXTreeResponse tree;
        tree.app = app->name;
        tree.bundleId = app->bundleId;
        tree.pid = app->pid;
        if (!app->windows.empty()) {
            const auto& window = app->windows.front();
            tree.window = window.title;
            tree.frame = kit::AXFrame{double(window.frame.x()), double(window.frame.y()),
                                      double(window.frame.width()), double(window.frame.height())};
        }
        tree.tree = toNode(applicationElement(*app), 0, depth);
        result.push_back(std::move(tree));
    }
    return result;
}

std::optional<GuestDesktop::Found> GuestDesktop::find(const GuestApp& app,
                                                      const std::optional<std::string>& label,
                                                      const std::optional<std::string>& role) const {
    for (const auto& window : app.windows) {
        const auto element = windowElement(window);
        const auto* found = (label || role) ? findElement(element, label, role) : findFocused(element);
        if (found)
            return Found{window.id, *found};
    }
    if (label || role) {
        const auto bar = menuBarFor(app);
        if (const auto* found = findElement(bar, label, role))
            return Found{0, *found};
    }
    return std::nullopt;
}

GuestWindow* GuestDesktop::windowByID(int windowID) {
    for (auto& app : m_apps)
        for (auto& window : app.windows)
            if (window.id == windowID)
                return &window;
    return nullptr;
}

void GuestDesktop::performAction(const kit::AXTarget& target, const std::optional<std::string>& label,
                                 const std::optional<std::string>& role, const std::string& action) {
    auto& app = targetApp(target);
    const auto found = find(app, label, role);
    if (!found)
        throw GuestError::notFound("No element matches" +
                                   (label ? " the label \"" + *label + "\"" : std::string()) +
                                   (role ? " the role " + *role : std::string()) + " in " + app.name + ".");
    const std::string kind = folded(action);
    if (kind != "axpress" && kind != "axconfirm" && kind != "axpick" && kind != "axopen" &&
        kind != "axraise" && kind != "axshowmenu" && kind != "axcancel")
        throw GuestError("The action " + action + " is not supported.");
    raise(app);
    GuestApp& front = m_apps.front();
    GuestWindow* window = nullptr;
    if (found->windowID != 0) {
        auto at = std::find_if(front.windows.begin(), front.windows.end(),
                               [&](const GuestWindow& w) { return w.id == found->windowID; });
        std::rotate(front.windows.begin(), at, at + 1);
        window = &front.windows.front();
    }
    if (kind == "axcancel") {
        m_openMenu.clear();
        return;
    }
    if (kind == "axraise" || kind == "axshowmenu")
        return;
    press(front, window, found->element, kind == "axopen");
}

void GuestDesktop::triggerMenuItem(const kit::AXTarget& target, const std::vector<std::string>& path) {
    if (path.size() < 2)
        throw GuestError("A menu path names a menu and an item.");
    raise(targetApp(target));
    m_openMenu.clear();
    runMenuItem(m_apps.front(), path.front(), path.back());
}

void GuestDesktop::setValue(const kit::AXTarget& target, const std::optional<std::string>& label,
                            const std::optional<std::string>& role, const std::string& value) {
    auto& app = targetApp(target);
    const auto found = find(app, label, role);
    if (!found)
        throw GuestError::notFound("No element to type into in " + app.name + ".");
    if (!found->element.editable)
        throw GuestError("The element " + found->element.label + " does not take a value.");
    auto* window = windowByID(found->windowID);
    window->focus = found->element.command;
    window->allSelected = false;
    (found->element.command == "text" ? window->text : window->input) = value;
}

nlohmann::json GuestDesktop::focusedElement(const kit::AXTarget& target) const {
    const auto& app = targetApp(target);
    nlohmann::json object;
    if (!app.windows.empty()) {
        const auto element = windowElement(app.windows.front());
        const auto* focused = findFocused(element);
        object = describe(focused ? *focused : element);
        object["window"] = app.windows.front().title;
    }
    object["app"] = app.name;
    object["bundleId"] = app.bundleId;
    object["pid"] = app.pid;
    return object;
}

std::vector<kit::BatchElement> GuestDesktop::elements() const {
    std::vector<kit::BatchElement> list;
    const QRect screen(0, 0, m_width, m_height);
    std::function<void(const DesktopElement&, QRect)> visit = [&](const DesktopElement& element, QRect clip) {
        if (!element.frame.intersects(clip))
            return;
        kit::BatchElement entry;
        entry.id = static_cast<std::int64_t>(list.size()) + 1;
        entry.role = element.role;
        if (!element.label.empty())
            entry.label = element.label;
        if (!element.title.empty())
            entry.title = element.title;
        if (!element.value.empty())
            entry.value = element.value;
        entry.frame = {element.frame.x(), element.frame.y(), element.frame.width(), element.frame.height()};
        list.push_back(std::move(entry));
        const QRect inner = element.role == "AXList" ? element.frame & clip : clip;
        for (const auto& child : element.children)
            if (element.role != "AXMenuBarItem")
                visit(child, inner);
    };
    auto layers = scene();
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        visit(*layer, screen);
    return list;
}

bool GuestDesktop::hasElement(const std::string& label, const std::optional<std::string>& role) const {
    for (const auto& layer : scene())
        if (findElement(layer, label, role))
            return true;
    return false;
}

void GuestDesktop::runMenuItem(GuestApp& app, const std::string& menu, const std::string& item) {
    const auto items = menuItems(app, menu);
    const auto match = std::find_if(items.begin(), items.end(),
                                    [&](const auto& title) { return sameMenuTitle(title, item); });
    if (match == items.end())
        throw GuestError::notFound("The menu item " + menu + " > " + item + " does not exist in " + app.name +
                                   ".");
    const std::string chosen = *match;
    m_openMenu.clear();
    GuestWindow* window = app.windows.empty() ? nullptr : &app.windows.front();
    if (chosen == "Shut Down…") {
        m_services->shutDown();
    } else if (chosen.starts_with("About ")) {
        openWindow(app, GuestWindow::Kind::plain, chosen).text = app.name + " 1.0";
    } else if (chosen.starts_with("Hide ")) {
        app.hidden = true;
        const auto at =
            std::find_if(m_apps.begin(), m_apps.end(), [&](const GuestApp& a) { return &a == &app; });
        std::rotate(at, at + 1, m_apps.end());
    } else if (chosen.starts_with("Quit ")) {
        quit(app.bundleId);
    } else if (chosen == "New Finder Window") {
        showFolder(openWindow(app, GuestWindow::Kind::finder, ""), m_services->files().home());
    } else if (chosen == "New Folder") {
        const std::string folder =
            window && window->kind == GuestWindow::Kind::finder ? window->folder : m_services->files().home();
        const auto location = m_services->files().resolve(folder);
        if (location.readOnly)
            throw GuestError::forbidden("The folder " + folder + " is read-only.");
        std::string name = "untitled folder";
        for (int n = 2; fs::exists(location.host / name); ++n)
            name = "untitled folder " + std::to_string(n);
        std::error_code error;
        fs::create_directory(location.host / name, error);
        if (error)
            throw GuestError::internal("The folder " + name + " cannot be made: " + error.message() + ".");
        if (window && window->kind == GuestWindow::Kind::finder)
            window->selection = name;
    } else if (chosen == "Close Window") {
        if (window)
            closeWindow(app, window->id);
    } else if (chosen == "New") {
        openWindow(app, GuestWindow::Kind::editor, "Untitled");
    } else if (chosen == "Save") {
        if (window && window->kind == GuestWindow::Kind::editor)
            saveDocument(*window);
    } else if (chosen == "New Window") {
        openWindow(app, GuestWindow::Kind::terminal, "Terminal");
    } else if (chosen == "Select All") {
        if (window && focusedText(*window))
            window->allSelected = true;
    } else if (chosen == "Copy" || chosen == "Cut") {
        copySelection(chosen == "Cut");
    } else if (chosen == "Paste") {
        paste();
    } else if (chosen == "Bring All to Front") {
        raise(app);
    }
}

void GuestDesktop::press(GuestApp& app, GuestWindow* window, const DesktopElement& element, bool twice) {
    const std::string& command = element.command;
    if (command.starts_with("menubar:")) {
        m_openMenu = command.substr(8);
        return;
    }
    if (command.starts_with("menu:")) {
        const auto newline = command.find('\n');
        runMenuItem(app, command.substr(5, newline - 5), command.substr(newline + 1));
        return;
    }
    if (!window)
        return;
    if (command == "close") {
        closeWindow(app, window->id);
    } else if (command == "back") {
        showFolder(*window, parentFolder(window->folder));
    } else if (command == "save") {
        saveDocument(*window);
    } else if (command.starts_with("row:")) {
        window->focus = "list";
        window->selection = command.substr(4);
        if (twice)
            openEntry(*window, window->selection);
    } else if (command == "text" || command == "input" || command == "list") {
        window->focus = command;
        window->allSelected = false;
    }
}

void GuestDesktop::closeWindow(GuestApp& app, int windowID) {
    std::erase_if(app.windows, [&](const GuestWindow& window) { return window.id == windowID; });
}

std::string* GuestDesktop::focusedText(GuestWindow& window) {
    if (window.kind == GuestWindow::Kind::editor && window.focus == "text")
        return &window.text;
    if (window.kind == GuestWindow::Kind::terminal && window.focus == "input")
        return &window.input;
    return nullptr;
}

void GuestDesktop::runTerminal(GuestWindow& window) {
    const std::string command = window.input;
    window.input.clear();
    window.allSelected = false;
    window.text += "$ " + command + "\n";
    if (!command.empty())
        m_services->startTerminalCommand(window.id, command);
}

void GuestDesktop::typeText(const std::string& text) {
    m_openMenu.clear();
    auto* window = frontWindow();
    if (!window)
        return;
    auto* target = focusedText(*window);
    if (!target)
        return;
    for (char c : text) {
        if (window->kind == GuestWindow::Kind::terminal && (c == '\n' || c == '\r')) {
            runTerminal(*window);
            continue;
        }
        if (window->allSelected) {
            target->clear();
            window->allSelected = false;
        }
        if (target->size() < maxOpenedTextFile)
            target->push_back(c == '\r' ? '\n' : c);
    }
}

void GuestDesktop::focusNext(GuestWindow& window) {
    std::vector<std::string> order;
    if (window.kind == GuestWindow::Kind::terminal)
        order = {"input"};
    else if (window.kind == GuestWindow::Kind::editor)
        order = {"text"};
    else if (window.kind == GuestWindow::Kind::finder)
        order = {"list"};
    if (order.empty())
        return;
    const auto at = std::find(order.begin(), order.end(), window.focus);
    window.focus = (at == order.end() || at + 1 == order.end()) ? order.front() : *(at + 1);
}

void GuestDesktop::pressKey(const std::string& key, const std::vector<std::string>& modifiers) {
    bool command = false;
    bool shift = false;
    for (const auto& modifier : modifiers) {
        const auto m = folded(modifier);
        command = command || m == "cmd" || m == "command" || m == "meta" || m == "super";
        shift = shift || m == "shift";
    }
    const std::string name =
        key.size() == 1 ? std::string(1, static_cast<char>(std::tolower(key[0]))) : folded(key);
    auto& app = m_apps.front();
    auto* window = frontWindow();
    if (command) {
        const auto menu = [&](const std::string& title, const std::string& item) {
            const auto items = menuItems(app, title);
            if (std::find(items.begin(), items.end(), item) != items.end())
                runMenuItem(app, title, item);
        };
        if (name == "a")
            menu("Edit", "Select All");
        else if (name == "c")
            menu("Edit", "Copy");
        else if (name == "x")
            menu("Edit", "Cut");
        else if (name == "v")
            menu("Edit", "Paste");
        else if (name == "n" && shift)
            menu("File", "New Folder");
        else if (name == "n")
            runMenuItem(app, "File", menuItems(app, "File").front());
        else if (name == "w")
            menu("File", "Close Window");
        else if (name == "s")
            menu("File", "Save");
        else if (name == "q")
            menu(app.name, "Quit " + app.name);
        else if (name == "h")
            menu(app.name, "Hide " + app.name);
        else if (name == "tab" && m_apps.size() > 1)
            raise(m_apps[1]);
        return;
    }
    if (name == "escape" || name == "esc") {
        m_openMenu.clear();
        if (window)
            window->allSelected = false;
        return;
    }
    if (!window)
        return;
    if (name == "return" || name == "enter") {
        if (window->kind == GuestWindow::Kind::terminal && window->focus == "input")
            runTerminal(*window);
        else if (window->kind == GuestWindow::Kind::finder && !window->selection.empty())
            openEntry(*window, window->selection);
        else
            typeText("\n");
    } else if (name == "tab") {
        if (window->kind == GuestWindow::Kind::editor && window->focus == "text")
            typeText("\t");
        else
            focusNext(*window);
    } else if (name == "backspace" || name == "delete") {
        if (auto* text = focusedText(*window)) {
            if (window->allSelected)
                text->clear();
            else
                removeLastCharacter(*text);
            window->allSelected = false;
        }
    } else if (name == "space") {
        typeText(" ");
    } else if ((name == "up" || name == "down" || name == "uparrow" || name == "downarrow") &&
               window->kind == GuestWindow::Kind::finder) {
        const auto entries = folderEntries(window->folder);
        if (entries.empty())
            return;
        auto at = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first == window->selection; });
        std::ptrdiff_t index = at == entries.end() ? -1 : at - entries.begin();
        index = name.starts_with("up")
                    ? std::max<std::ptrdiff_t>(0, index - 1)
                    : std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(entries.size()) - 1, index + 1);
        window->selection = entries[static_cast<std::size_t>(index)].first;
    } else if (key.size() == 1 || (key.size() <= 4 && kit::HTTPText::isValidUtf8(key) &&
                                   (static_cast<unsigned char>(key[0]) & 0xC0) == 0xC0)) {
        std::string text = key;
        if (text.size() == 1)
            text[0] = static_cast<char>(shift ? std::toupper(static_cast<unsigned char>(text[0])) : text[0]);
        typeText(text);
    }
}

void GuestDesktop::copySelection(bool cut) {
    auto* window = frontWindow();
    if (!window || !window->allSelected)
        return;
    auto* text = focusedText(*window);
    if (!text)
        return;
    m_services->replaceClipboard({ClipboardContent::plainTextType, *text});
    if (cut) {
        text->clear();
        window->allSelected = false;
    }
}

void GuestDesktop::paste() {
    const auto content = m_services->currentClipboard();
    if (!content || !kit::HTTPText::isValidUtf8(content->data))
        return;
    if (content->type != ClipboardContent::plainTextType && content->type != "public.text" &&
        content->type != "public.plain-text" && !content->type.starts_with("text/"))
        return;
    typeText(content->data);
}

void GuestDesktop::saveDocument(GuestWindow& window) {
    auto& files = m_services->files();
    if (window.filePath.empty()) {
        std::error_code error;
        fs::create_directories(files.hostHome() / "Documents", error);
        std::string name = "Untitled.txt";
        for (int n = 2; fs::exists(files.hostHome() / "Documents" / name); ++n)
            name = "Untitled " + std::to_string(n) + ".txt";
        window.filePath = files.home() + "/Documents/" + name;
    }
    const auto location = files.resolve(window.filePath);
    if (location.readOnly)
        throw GuestError::forbidden("The file " + location.guest + " is on a read-only share.");
    std::ofstream out(location.host, std::ios::binary | std::ios::trunc);
    out << window.text;
    if (!out.flush())
        throw GuestError::internal("The document could not be saved to " + location.guest + ".");
    window.title = lastComponent(location.guest);
    m_services->note("TextEdit saved " + location.guest);
}

void GuestDesktop::openEntry(GuestWindow& window, const std::string& name) {
    const std::string path = (window.folder == "/" ? "" : window.folder) + "/" + name;
    const auto location = m_services->files().resolve(path);
    std::error_code error;
    if (location.isShareList || fs::is_directory(location.host, error))
        showFolder(window, location.guest);
    else
        openPath(location.guest);
}

GuestDesktop::Hit GuestDesktop::hitTest(QPoint point) {
    Hit hit;
    for (auto& app : m_apps) {
        if (app.hidden)
            continue;
        for (auto& window : app.windows) {
            if (!window.frame.contains(point))
                continue;
            hit.app = &app;
            hit.window = &window;
            const auto element = windowElement(window);
            if (const auto* deepest = deepestAt(element, point))
                hit.element = *deepest;
            hit.titleBar = point.y() < window.frame.y() + titleBarHeight && hit.element &&
                           hit.element->command != "close";
            return hit;
        }
    }
    return hit;
}

std::optional<DesktopElement> GuestDesktop::elementAt(QPoint point) const {
    const auto layers = scene();
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        if (const auto* found = deepestAt(*layer, point))
            return *found;
    return std::nullopt;
}

void GuestDesktop::click(QPoint point, bool twice, bool secondary) {
    m_pointer = point;
    auto bar = menuBarFor(m_apps.front());
    if (!m_openMenu.empty()) {
        for (const auto& item : bar.children) {
            if (item.title != m_openMenu)
                continue;
            for (const auto& entry : item.children.front().children)
                if (entry.frame.contains(point)) {
                    press(m_apps.front(), frontWindow(), entry, false);
                    return;
                }
        }
        if (!bar.frame.contains(point)) {
            m_openMenu.clear();
            return;
        }
    }
    if (bar.frame.contains(point)) {
        for (const auto& item : bar.children)
            if (item.frame.contains(point)) {
                m_openMenu = m_openMenu == item.title ? "" : item.title;
                return;
            }
        m_openMenu.clear();
        return;
    }
    const auto dockBar = dock();
    if (dockBar.frame.contains(point)) {
        for (const auto& item : dockBar.children)
            if (item.frame.contains(point))
                launch(item.command.substr(5));
        return;
    }
    auto hit = hitTest(point);
    if (!hit.app) {
        raise(*findApp(finderID));
        return;
    }
    const int windowID = hit.window->id;
    raise(*hit.app);
    auto& front = m_apps.front();
    auto at = std::find_if(front.windows.begin(), front.windows.end(),
                           [&](const GuestWindow& w) { return w.id == windowID; });
    std::rotate(front.windows.begin(), at, at + 1);
    if (hit.element && !secondary)
        press(front, &front.windows.front(), *hit.element, twice);
    else if (hit.element && hit.element->command.starts_with("row:"))
        front.windows.front().selection = hit.element->command.substr(4);
}

nlohmann::json GuestDesktop::pointerEvent(const PointerEvent& event) {
    QPoint point = m_pointer;
    if (event.label) {
        std::optional<QRect> frame;
        auto layers = scene();
        for (auto layer = layers.rbegin(); layer != layers.rend() && !frame; ++layer)
            if (const auto* found = findElement(*layer, event.label, std::nullopt))
                frame = found->frame;
        if (!frame)
            throw GuestError::notFound("No element on screen has the label \"" + *event.label + "\".");
        point = frame->center();
    } else if (event.x && event.y) {
        point = QPoint(static_cast<int>(std::lround(*event.x)), static_cast<int>(std::lround(*event.y)));
    }
    const auto hitElement = elementAt(point);
    const std::string action = folded(event.action);
    const bool secondary = folded(event.button) == "right";
    if (action == "click" || action == "leftclick" || action == "tap" || action == "press") {
        click(point, false, secondary);
    } else if (action == "doubleclick") {
        click(point, true, false);
    } else if (action == "rightclick" || action == "secondaryclick") {
        click(point, false, true);
    } else if (action == "move" || action == "mousemove" || action == "hover") {
        // A move with the button held on a title bar drags the window along.
        if (m_dragStart) {
            if (auto* window = windowByID(m_dragWindow)) {
                window->frame.translate(point - *m_dragStart);
                window->frame.moveTop(std::max(window->frame.top(), menuBarHeight));
            }
            m_dragStart = point;
        }
        m_pointer = point;
    } else if (action == "down" || action == "mousedown") {
        const auto hit = hitTest(point);
        if (hit.window && hit.titleBar && m_openMenu.empty()) {
            m_pointer = point;
            m_dragStart = point;
            m_dragWindow = hit.window->id;
        } else {
            const auto now = std::chrono::steady_clock::now();
            const bool twice = now - m_lastClick < std::chrono::milliseconds(400) &&
                               (point - m_lastClickPoint).manhattanLength() <= 4;
            m_lastClick = now;
            m_lastClickPoint = point;
            click(point, twice, secondary);
        }
    } else if (action == "up" || action == "mouseup") {
        if (m_dragStart) {
            if (auto* window = windowByID(m_dragWindow)) {
                window->frame.translate(point - *m_dragStart);
                window->frame.moveTop(std::max(window->frame.top(), menuBarHeight));
            }
            m_dragStart.reset();
        }
        m_pointer = point;
    } else if (action == "drag") {
        const QPoint end(static_cast<int>(std::lround(event.endX.value_or(point.x()))),
                         static_cast<int>(std::lround(event.endY.value_or(point.y()))));
        const auto hit = hitTest(point);
        if (hit.window && hit.titleBar) {
            const int windowID = hit.window->id;
            raise(*hit.app);
            auto* window = windowByID(windowID);
            window->frame.translate(end - point);
            window->frame.moveTop(std::max(window->frame.top(), menuBarHeight));
        }
        m_pointer = end;
    } else if (action == "scroll") {
        m_pointer = point;
        const auto hit = hitTest(point);
        const double delta = event.deltaY.value_or(0);
        if (hit.window && hit.window->kind == GuestWindow::Kind::finder && delta != 0) {
            const int rows = static_cast<int>(folderEntries(hit.window->folder).size());
            const int step =
                static_cast<int>(delta > 0 ? std::ceil(delta / rowHeight) : std::floor(delta / rowHeight));
            hit.window->scroll = std::clamp(hit.window->scroll + step, 0, std::max(0, rows - 1));
        }
    } else {
        throw GuestError("The pointer action " + event.action + " is not supported.");
    }
    nlohmann::json reply = {{"ok", true}, {"action", event.action}, {"x", point.x()}, {"y", point.y()}};
    if (hitElement)
        reply["element"] = describe(*hitElement);
    return reply;
}

void GuestDesktop::keyboardInput(const std::optional<std::string>& text, const std::vector<std::string>& keys,
                                 const std::vector<std::string>& modifiers) {
    if (text)
        typeText(*text);
    for (const auto& key : keys)
        pressKey(key, modifiers);
}

void GuestDesktop::keyEvent(const std::string& key, const std::string& text,
                            const std::vector<std::string>& modifiers, bool down) {
    if (!down)
        return;
    bool chord = false;
    for (const auto& modifier : modifiers) {
        const auto m = folded(modifier);
        chord = chord || (m != "shift" && !m.empty());
    }
    if (!chord && !text.empty() && key.size() <= 1 &&
        text.find_first_of("\r\n\t\b\x1b\x7f") == std::string::npos)
        typeText(text);
    else
        pressKey(key, modifiers);
}

void GuestDesktop::appendTerminalOutput(int windowID, const std::string& text) {
    auto* window = windowByID(windowID);
    if (!window)
        return;
    window->text += text;
    if (window->text.size() > maxTerminalText)
        window->text.erase(0, window->text.size() - maxTerminalText);
}

QImage GuestDesktop::render() const {
    return ScreenRenderer::render(*this);
}

nlohmann::json GuestDesktop::save() const {
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& app : m_apps) {
        nlohmann::json windows = nlohmann::json::array();
        for (const auto& w : app.windows)
            windows.push_back({{"id", w.id},
                               {"kind", static_cast<int>(w.kind)},
                               {"title", w.title},
                               {"frame", {w.frame.x(), w.frame.y(), w.frame.width(), w.frame.height()}},
                               {"focus", w.focus},
                               {"folder", w.folder},
                               {"scroll", w.scroll},
                               {"selection", w.selection},
                               {"text", w.text},
                               {"input", w.input},
                               {"filePath", w.filePath},
                               {"allSelected", w.allSelected}});
        apps.push_back({{"name", app.name},
                        {"bundleId", app.bundleId},
                        {"pid", app.pid},
                        {"hidden", app.hidden},
                        {"windows", windows}});
    }
    return {{"apps", apps},
            {"nextPid", m_nextPid},
            {"nextWindowID", m_nextWindowID},
            {"pointer", {m_pointer.x(), m_pointer.y()}},
            {"waitIndicator", m_waitIndicator}};
}

void GuestDesktop::restore(const nlohmann::json& state) {
    std::vector<GuestApp> apps;
    for (const auto& entry : state.at("apps")) {
        GuestApp app;
        app.name = entry.at("name").get<std::string>();
        app.bundleId = entry.at("bundleId").get<std::string>();
        app.pid = entry.at("pid").get<int>();
        app.hidden = entry.at("hidden").get<bool>();
        for (const auto& w : entry.at("windows")) {
            GuestWindow window;
            window.id = w.at("id").get<int>();
            const int kind = w.at("kind").get<int>();
            if (kind < 0 || kind > static_cast<int>(GuestWindow::Kind::plain))
                throw GuestError("The saved state holds a window of an unknown kind.");
            window.kind = static_cast<GuestWindow::Kind>(kind);
            window.title = w.at("title").get<std::string>();
            window.frame = frameFromJSON(w.at("frame"));
            window.focus = w.at("focus").get<std::string>();
            window.folder = w.at("folder").get<std::string>();
            window.scroll = w.at("scroll").get<int>();
            window.selection = w.at("selection").get<std::string>();
            window.text = w.at("text").get<std::string>();
            window.input = w.at("input").get<std::string>();
            window.filePath = w.at("filePath").get<std::string>();
            window.allSelected = w.at("allSelected").get<bool>();
            app.windows.push_back(std::move(window));
        }
        apps.push_back(std::move(app));
    }
    if (std::none_of(apps.begin(), apps.end(), [](const GuestApp& app) { return app.bundleId == finderID; }))
        throw GuestError("The saved state has no Finder.");
    m_apps = std::move(apps);
    m_nextPid = state.at("nextPid").get<int>();
    m_nextWindowID = state.at("nextWindowID").get<int>();
    m_pointer = QPoint(state.at("pointer").at(0).get<int>(), state.at("pointer").at(1).get<int>());
    m_waitIndicator = state.at("waitIndicator").get<bool>();
    m_openMenu.clear();
}

}  // namespace pelko::guest
