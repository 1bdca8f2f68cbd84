/*
 * Computes the desktop's elements anew from the shared state on each call and never changes that
 * state. Windows, the Dock and the menu bar are each built as a tree with absolute screen
 * coordinates; scene() stacks them for drawing and hit testing, while applicationElement() gathers
 * one app's windows and menu bar. Each element that can be pressed carries a command string, and
 * pointer code cuts prefixes such as "dock:" and "row:" off by length, so both sides must change
 * together. The app list must not be empty, because its first entry is the app in front.
 */
#include "peers/guest/DesktopLayout.h"

#include "peers/guest/DesktopMenus.h"
#include "peers/guest/DesktopServices.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace pelko::guest {

// Each pair is a name and whether it is a folder. Without services, or for a path that does not
// resolve, the list is empty rather than an error, so a window on a vanished folder can still be
// laid out.
std::vector<std::pair<std::string, bool>> DesktopLayout::folderEntries(const std::string& folder) const {
    std::vector<std::pair<std::string, bool>> entries;
    if (!m_state.services)
        return entries;
    try {
        const auto location = m_state.services->files().resolve(folder);
        // The share list is no host directory; its entries are the mounts themselves, all shown as
        // folders.
        if (location.isShareList) {
            for (const auto& mount : m_state.services->files().mounts())
                entries.emplace_back(mount.name, true);
            return entries;
        }
        // The error_code forms keep the iterator from throwing. A directory that cannot be opened
        // gives no entries, and an error midway keeps those read so far.
        std::error_code error;
        for (fs::directory_iterator it(location.host, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("."))
                continue;
            std::error_code typeError;
            entries.emplace_back(name, it->is_directory(typeError));
            // The limit counts visible entries in the order the host yields them, before sorting.
            // In a larger folder the 500 shown are therefore not necessarily the first by name.
            if (entries.size() >= 500)
                break;
        }
    } catch (const GuestError&) {
    }
    // Names compare byte by byte, so "Zoo" comes before "apple".
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Windows come in the app's own order, front first, and are included even while the app is hidden,
// unlike in scene().
DesktopElement DesktopLayout::applicationElement(const GuestApp& app) const {
    DesktopElement root;
    root.role = "AXApplication";
    root.title = app.name;
    root.frame = QRect(0, 0, m_state.width, m_state.height);
    for (const auto& window : app.windows)
        root.children.push_back(windowElement(window));
    root.children.push_back(menuBarFor(app));
    return root;
}

// Every menu hangs under its title whether open or not. A closed one cannot be hit through the
// bar, since its frame lies below the frames of the bar and of its title.
DesktopElement DesktopLayout::menuBarFor(const GuestApp& app) const {
    DesktopElement bar;
    bar.role = "AXMenuBar";
    bar.frame = QRect(0, 0, m_state.width, menuBarHeight);
    int x = 8;
    for (const std::string& title : menuTitles(app)) {
        // Titles are sized by their byte count: "File" gets 18 + 8 * 4 = 50 pixels. Each title
        // starts where the one before ends.
        const int width = title == "Apple" ? 30 : 18 + 8 * static_cast<int>(title.size());
        DesktopElement item;
        item.role = "AXMenuBarItem";
        item.title = title;
        item.command = "menubar:" + title;
        item.frame = QRect(x, 0, width, menuBarHeight);
        item.selected = m_state.openMenu == title;
        const auto titles = menuItems(app, title);
        DesktopElement menu;
        menu.role = "AXMenu";
        menu.title = title;
        // Eight pixels are added as a margin, four above the first item and four below the last:
        // three items give 22 * 3 + 8 = 74.
        menu.frame = QRect(x, menuBarHeight, 240, rowHeight * static_cast<int>(titles.size()) + 8);
        for (std::size_t i = 0; i < titles.size(); ++i) {
            DesktopElement entry;
            entry.role = "AXMenuItem";
            entry.title = titles[i];
            // The newline keeps menu and item apart, as in "menu:File" followed by "Save", since
            // either may contain spaces.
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

DesktopElement DesktopLayout::windowElement(const GuestWindow& window) const {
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

    // A control has the focus when its command equals the window's focus, so "text", "input" and
    // "list" here must match the names the keyboard code uses. A control without a command is
    // never focused.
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
            // The list starts 64 pixels down, below the title bar and the Back row, and ends 8
            // above the window's bottom edge: 64 + height - 72.
            auto list = control("AXList", "Files", "list",
                                QRect(f.x() + 8, f.y() + 64, f.width() - 16, f.height() - 72));
            int index = 0;
            for (const auto& [name, isDir] : folderEntries(window.folder)) {
                // Scrolling counts whole rows. With a scroll of 2, row 0 lies 44 pixels above the
                // list and row 2 at its top. Rows outside the list are still built, but a point
                // outside the list's frame never reaches them.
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
            // The output ends 46 pixels above the window's bottom and the input starts at 40,
            // which leaves a gap of 6 between them.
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

DesktopElement DesktopLayout::dock() const {
    // Pointers are sorted, not the apps, so the state keeps its front-to-back order and the front
    // app can be recognised by address below.
    std::vector<const GuestApp*> running;
    for (const auto& app : m_state.apps)
        running.push_back(&app);
    // The Dock keeps launch order, whatever is in front.
    std::sort(running.begin(), running.end(),
              [](const GuestApp* a, const GuestApp* b) { return a->pid < b->pid; });
    DesktopElement dock;
    dock.role = "AXList";
    dock.label = "Dock";
    // Each app takes a 48 pixel icon and a gap of 8, plus one gap at the start: three apps give 3
    // * 56 + 8 = 176, centred on the screen.
    const int width = static_cast<int>(running.size()) * 56 + 8;
    dock.frame = QRect((m_state.width - width) / 2, m_state.height - 70, width, 64);
    int x = dock.frame.x() + 8;
    for (const auto* app : running) {
        DesktopElement item;
        item.role = "AXDockItem";
        item.title = app->name;
        item.label = app->name;
        item.command = "dock:" + app->bundleId;
        item.frame = QRect(x, dock.frame.y() + 8, 48, 48);
        item.selected = app == &m_state.apps.front();
        dock.children.push_back(std::move(item));
        x += 56;
    }
    return dock;
}

// Apps and windows are stored front first, so both are walked backwards to put the front window
// last. Readers that want the topmost element go through the result from its end.
std::vector<DesktopElement> DesktopLayout::scene() const {
    std::vector<DesktopElement> elements;
    for (auto app = m_state.apps.rbegin(); app != m_state.apps.rend(); ++app) {
        if (app->hidden)
            continue;
        for (auto window = app->windows.rbegin(); window != app->windows.rend(); ++window)
            elements.push_back(windowElement(*window));
    }
    elements.push_back(dock());
    auto bar = menuBarFor(m_state.apps.front());
    // The open menu is copied out before the bar is moved away, then added last so that it lies
    // over everything. If the front app has no menu of that title, none is shown.
    std::optional<DesktopElement> open;
    for (const auto& item : bar.children)
        if (item.title == m_state.openMenu)
            open = item.children.front();
    elements.push_back(std::move(bar));
    if (open)
        elements.push_back(std::move(*open));
    return elements;
}
}  // namespace pelko::guest
