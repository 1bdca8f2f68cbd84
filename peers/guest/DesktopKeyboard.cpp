// Keyboard input: typed text, keys with their modifiers, and the menu shortcuts they stand for.
#include "peers/guest/DesktopKeyboard.h"

#include "peers/guest/DesktopMenus.h"
#include "peers/guest/DesktopNames.h"
#include "platform/text/UTF8Boundary.h"
#include "platform/text/WellFormedUTF8.h"

#include <algorithm>
#include <cctype>

namespace pelko::guest {

namespace {

// Cuts at the character boundary at or before the last byte, so a character of several bytes goes
// as a whole: "aé" has 3 bytes, the search starts at 2 and the text is cut to 1.
void removeLastCharacter(std::string& text) {
    if (!text.empty())
        text.erase(platform::utf8BoundaryAtOrBefore(text, text.size() - 1));
}

}  // namespace

// Text goes in before the keys, so "ls" together with "return" types the command and then runs it.
void DesktopKeyboard::keyboardInput(const std::optional<std::string>& text,
                                    const std::vector<std::string>& keys,
                                    const std::vector<std::string>& modifiers) {
    if (text)
        m_commands.typeText(*text);
    for (const auto& key : keys)
        pressKey(key, modifiers);
}

void DesktopKeyboard::keyEvent(const std::string& key, const std::string& text,
                               const std::vector<std::string>& modifiers, bool down) {
    if (!down)
        return;
    // Shift alone does not make a chord, since it only changes which character is typed.
    bool chord = false;
    for (const auto& modifier : modifiers) {
        const auto m = folded(modifier);
        chord = chord || (m != "shift" && !m.empty());
    }
    // Ordinary characters are typed as the display reports them, already in the right case. Named
    // keys, chords and control characters go through pressKey: "return" with the text "\r" must
    // act as Return and not be typed.
    if (!chord && !text.empty() && key.size() <= 1 &&
        text.find_first_of("\r\n\t\b\x1b\x7f") == std::string::npos)
        m_commands.typeText(text);
    else
        pressKey(key, modifiers);
}

void DesktopKeyboard::pressKey(const std::string& key, const std::vector<std::string>& modifiers) {
    bool command = false;
    bool shift = false;
    for (const auto& modifier : modifiers) {
        const auto m = folded(modifier);
        command = command || m == "cmd" || m == "command" || m == "meta" || m == "super";
        shift = shift || m == "shift";
    }
    // A single character is only lowered, not folded, because folding would turn "-", "_" or a
    // space into an empty name.
    const std::string name =
        key.size() == 1 ? std::string(1, static_cast<char>(std::tolower(key[0]))) : folded(key);
    auto& app = m_state.apps.front();
    auto* window = m_apps.frontWindow();
    if (command) {
        // runMenuItem throws for an item the menu lacks, so the item is looked up first. A
        // shortcut the front app does not offer, such as Cmd+S in Finder, then does nothing.
        const auto menu = [&](const std::string& title, const std::string& item) {
            const auto items = menuItems(app, title);
            if (std::find(items.begin(), items.end(), item) != items.end())
                m_commands.runMenuItem(app, title, item);
        };
        // The shifted form of "n" is tested before the plain one, which would otherwise catch it.
        // Plain "n" takes the first File item, whose wording differs by app: "New Finder Window"
        // in Finder, "New Window" in the Terminal.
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
            m_commands.runMenuItem(app, "File", menuItems(app, "File").front());
        else if (name == "w")
            menu("File", "Close Window");
        else if (name == "s")
            menu("File", "Save");
        else if (name == "q")
            menu(app.name, "Quit " + app.name);
        else if (name == "h")
            menu(app.name, "Hide " + app.name);
        else if (name == "tab" && m_state.apps.size() > 1)
            m_apps.raise(m_state.apps[1]);
        // Every command chord ends here, known or not, so Cmd+K does not type a "k".
        return;
    }
    // Escape is handled before the check for a window because an open menu can be closed without
    // one.
    if (name == "escape" || name == "esc") {
        m_state.openMenu.clear();
        if (window)
            window->allSelected = false;
        return;
    }
    if (!window)
        return;
    // Return depends on the window: it runs the Terminal's command line, opens the entry selected
    // in Finder, and otherwise is typed as a newline.
    if (name == "return" || name == "enter") {
        if (window->kind == GuestWindow::Kind::terminal && window->focus == "input")
            m_commands.runTerminal(*window);
        else if (window->kind == GuestWindow::Kind::finder && !window->selection.empty())
            m_apps.openEntry(*window, window->selection);
        else
            m_commands.typeText("\n");
    } else if (name == "tab") {
        if (window->kind == GuestWindow::Kind::editor && window->focus == "text")
            m_commands.typeText("\t");
        else
            focusNext(*window);
    } else if (name == "backspace" || name == "delete") {
        // There is no text here when the focused control edits none, and the key is then ignored.
        // With everything selected the whole text goes, otherwise one character.
        if (auto* text = m_commands.focusedText(*window)) {
            if (window->allSelected)
                text->clear();
            else
                removeLastCharacter(*text);
            window->allSelected = false;
        }
    } else if (name == "space") {
        m_commands.typeText(" ");
    } else if ((name == "up" || name == "down" || name == "uparrow" || name == "downarrow") &&
               window->kind == GuestWindow::Kind::finder) {
        const auto entries = m_layout.folderEntries(window->folder);
        if (entries.empty())
            return;
        auto at = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first == window->selection; });
        // No selection, or one no longer in the folder, counts as -1, so both arrows then pick the
        // first entry: up gives max(0, -2) = 0 and down gives min(last, 0) = 0. At either end the
        // selection stays put instead of wrapping.
        std::ptrdiff_t index = at == entries.end() ? -1 : at - entries.begin();
        index = name.starts_with("up")
                    ? std::max<std::ptrdiff_t>(0, index - 1)
                    : std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(entries.size()) - 1, index + 1);
        window->selection = entries[static_cast<std::size_t>(index)].first;
    } else if (key.size() == 1 || (key.size() <= 4 && platform::isWellFormedUTF8(key) &&
                                   (static_cast<unsigned char>(key[0]) & 0xC0) == 0xC0)) {
        // What arrives here is one byte, or up to four bytes of well-formed UTF-8 that start with
        // a multi-byte character. A short unknown key name such as "home" fails that test on its
        // first byte and types nothing. Shift changes the case of single bytes only.
        std::string text = key;
        if (text.size() == 1)
            text[0] = static_cast<char>(shift ? std::toupper(static_cast<unsigned char>(text[0])) : text[0]);
        m_commands.typeText(text);
    }
}

// Moves to the next control in the window's order and wraps to the first. A focus that is not in
// the order also goes to the first; a plain window has no order and keeps its focus.
void DesktopKeyboard::focusNext(GuestWindow& window) {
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
}  // namespace pelko::guest
