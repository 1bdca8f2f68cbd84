// What the desktop's commands do: menu items, pressed controls, typing, the clipboard and saving.
#include "peers/guest/DesktopCommands.h"

#include "peers/guest/DesktopMenus.h"
#include "peers/guest/DesktopNames.h"
#include "peers/guest/DesktopServices.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/GuestFileSystem.h"
#include "platform/text/WellFormedUTF8.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace pelko::guest {

namespace {

// Limit in bytes for one text field or terminal input line; characters typed beyond it are dropped
// without an error.
constexpr std::size_t maxTypedText = 1024 * 1024;

}  // namespace

// Runs an item only if the application's menu offers it now. The comparisons below use the title
// as the menu spells it, not as the caller wrote it, and an item that none of them handles just
// closes the menu.
void DesktopCommands::runMenuItem(GuestApp& app, const std::string& menu, const std::string& item) {
    const auto items = menuItems(app, menu);
    const auto match = std::find_if(items.begin(), items.end(),
                                    [&](const auto& title) { return sameMenuTitle(title, item); });
    if (match == items.end())
        throw GuestError::notFound("The menu item " + menu + " > " + item + " does not exist in " + app.name +
                                   ".");
    const std::string chosen = *match;
    m_state.openMenu.clear();
    GuestWindow* window = app.windows.empty() ? nullptr : &app.windows.front();
    if (chosen == "Shut Down…") {
        m_state.services->shutDown();
    } else if (chosen.starts_with("About ")) {
        m_apps.openWindow(app, GuestWindow::Kind::plain, chosen).text = app.name + " 1.0";
    } else if (chosen.starts_with("Hide ")) {
        // The flag is set before the rotation, because afterwards app names whatever moved into
        // its place. Hiding A in A, B, C gives B, C, A, so the next application becomes the front
        // one.
        app.hidden = true;
        const auto at = std::find_if(m_state.apps.begin(), m_state.apps.end(),
                                     [&](const GuestApp& a) { return &a == &app; });
        std::rotate(at, at + 1, m_state.apps.end());
    } else if (chosen.starts_with("Quit ")) {
        m_apps.quit(app.bundleId);
    } else if (chosen == "New Finder Window") {
        m_apps.showFolder(m_apps.openWindow(app, GuestWindow::Kind::finder, ""),
                          m_state.services->files().home());
    } else if (chosen == "New Folder") {
        // The folder is made where the front Finder window is looking; with another kind of
        // window, or none, it goes into the home folder.
        const std::string folder = window && window->kind == GuestWindow::Kind::finder
                                       ? window->folder
                                       : m_state.services->files().home();
        const auto location = m_state.services->files().resolve(folder);
        if (location.readOnly)
            throw GuestError::forbidden("The folder " + folder + " is read-only.");
        // Takes the first free name: "untitled folder", then "untitled folder 2", "untitled folder
        // 3" and so on.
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
            m_apps.closeWindow(app, window->id);
    } else if (chosen == "New") {
        m_apps.openWindow(app, GuestWindow::Kind::editor, "Untitled");
    } else if (chosen == "Save") {
        if (window && window->kind == GuestWindow::Kind::editor)
            saveDocument(*window);
    } else if (chosen == "New Window") {
        m_apps.openWindow(app, GuestWindow::Kind::terminal, "Terminal");
    } else if (chosen == "Select All") {
        if (window && focusedText(*window))
            window->allSelected = true;
    } else if (chosen == "Copy" || chosen == "Cut") {
        copySelection(chosen == "Cut");
    } else if (chosen == "Paste") {
        paste();
    } else if (chosen == "Bring All to Front") {
        m_apps.raise(app);
    }
}

// The element's command string decides what happens. The menu commands come first because they
// work without a window; the rest are ignored when there is none.
void DesktopCommands::press(GuestApp& app, GuestWindow* window, const DesktopElement& element, bool twice) {
    const std::string& command = element.command;
    if (command.starts_with("menubar:")) {
        m_state.openMenu = command.substr(8);
        return;
    }
    if (command.starts_with("menu:")) {
        // The menu and item titles are separated by a line break. For "menu:File", a line break
        // and "New Folder", the break is at index 9, so the menu is the 4 characters from index 5
        // and the item starts at index 10.
        const auto newline = command.find('\n');
        runMenuItem(app, command.substr(5, newline - 5), command.substr(newline + 1));
        return;
    }
    if (!window)
        return;
    if (command == "close") {
        m_apps.closeWindow(app, window->id);
    } else if (command == "back") {
        m_apps.showFolder(*window, parentFolder(window->folder));
    } else if (command == "save") {
        saveDocument(*window);
    } else if (command.starts_with("row:")) {
        window->focus = "list";
        window->selection = command.substr(4);
        // Opening an entry can raise another application and so shift the list that window points
        // into; nothing may use window after this call.
        if (twice)
            m_apps.openEntry(*window, window->selection);
    } else if (command == "text" || command == "input" || command == "list") {
        window->focus = command;
        window->allSelected = false;
    }
}

// The returned pointer leads into the window itself, so edits through it change the field
// directly. In a terminal only the input line can be edited, not the output above it; null means
// that typing has no target.
std::string* DesktopCommands::focusedText(GuestWindow& window) {
    if (window.kind == GuestWindow::Kind::editor && window.focus == "text")
        return &window.text;
    if (window.kind == GuestWindow::Kind::terminal && window.focus == "input")
        return &window.input;
    return nullptr;
}

// The command is copied before the input line is cleared. An empty line only echoes the prompt and
// starts nothing. The command gets the window's id, not a reference, as the window may move or
// close while it runs.
void DesktopCommands::runTerminal(GuestWindow& window) {
    const std::string command = window.input;
    window.input.clear();
    window.allSelected = false;
    window.text += "$ " + command + "\n";
    if (!command.empty() && !m_state.services->startTerminalCommand(window.id, command))
        window.text += "The command could not be started: the guest has no room for another thread.\n";
}

void DesktopCommands::typeText(const std::string& text) {
    m_state.openMenu.clear();
    auto* window = m_apps.frontWindow();
    if (!window)
        return;
    auto* target = focusedText(*window);
    if (!target)
        return;
    // In a terminal each line break runs what has been typed so far: "ls", a break and "pwd" runs
    // ls and leaves pwd on the input line. Elsewhere a carriage return is stored as a line feed.
    for (char c : text) {
        if (window->kind == GuestWindow::Kind::terminal && (c == '\n' || c == '\r')) {
            runTerminal(*window);
            continue;
        }
        // The first character typed replaces the selected text and the following ones are
        // appended. Empty text never gets here, so it leaves the selection and its text alone.
        if (window->allSelected) {
            target->clear();
            window->allSelected = false;
        }
        if (target->size() < maxTypedText)
            target->push_back(c == '\r' ? '\n' : c);
    }
}

// A selection is always the whole field, so the whole field is copied. With nothing selected the
// clipboard keeps its content. For a cut, the text must reach the clipboard before the field is
// cleared.
void DesktopCommands::copySelection(bool cut) {
    auto* window = m_apps.frontWindow();
    if (!window || !window->allSelected)
        return;
    auto* text = focusedText(*window);
    if (!text)
        return;
    m_state.services->replaceClipboard({ClipboardContent::plainTextType, *text});
    if (cut) {
        text->clear();
        window->allSelected = false;
    }
}

// Accepts only well-formed UTF-8 of a text type. Pasting goes through typeText, so it replaces a
// selection, obeys the size limit, and in a terminal runs each line that ends in a break.
void DesktopCommands::paste() {
    const auto content = m_state.services->currentClipboard();
    if (!content || !platform::isWellFormedUTF8(content->data))
        return;
    if (content->type != ClipboardContent::plainTextType && content->type != "public.text" &&
        content->type != "public.plain-text" && !content->type.starts_with("text/"))
        return;
    typeText(content->data);
}

void DesktopCommands::saveDocument(GuestWindow& window) {
    auto& files = m_state.services->files();
    // A document without a path gets the first free name in Documents: "Untitled.txt", then
    // "Untitled 2.txt". A failure to make the folder is not reported here; opening the file below
    // then fails and raises the error.
    if (window.filePath.empty()) {
        std::error_code error;
        fs::create_directories(files.hostHome() / "Documents", error);
        std::string name = "Untitled.txt";
        for (int n = 2; fs::exists(files.hostHome() / "Documents" / name); ++n)
            name = "Untitled " + std::to_string(n) + ".txt";
        window.filePath = files.home() + "/Documents/" + name;
    }
    const auto location = files.resolve(window.filePath);
    // This check has to precede the opening, which already empties an existing file.
    if (location.readOnly)
        throw GuestError::forbidden("The file " + location.guest + " is on a read-only share.");
    std::ofstream out(location.host, std::ios::binary | std::ios::trunc);
    out << window.text;
    // Flushing brings out write errors while they can still be reported; a file that could not be
    // opened fails here too. The title changes only after a successful save.
    if (!out.flush())
        throw GuestError::internal("The document could not be saved to " + location.guest + ".");
    window.title = lastComponent(location.guest);
    m_state.services->note("TextEdit saved " + location.guest);
}
}  // namespace pelko::guest
