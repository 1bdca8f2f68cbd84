/*
 * Answers queries about the desktop's elements and carries out actions on them. Queries ask the
 * layout for elements built from the current state and keep none between calls, so a change shows
 * up in the next query. Actions first locate a copy of the element through find(), then go back to
 * the shared state by window id or command to change it. performAction and triggerMenuItem raise
 * the application first and from then on work on the front entry of the application list.
 */
#include "peers/guest/AccessibilityTree.h"

#include "peers/guest/DesktopElementSearch.h"
#include "peers/guest/DesktopNames.h"
#include "peers/guest/GuestError.h"

#include <algorithm>
#include <functional>

namespace pelko::guest {

namespace {

// Copies an element and its descendants down to a depth; a negative depth means no limit. With
// depth 1 the root is at level 0 and gets its children, but they are at level 1 and get none.
// Children stay unset both for a leaf and for an element cut off by the depth.
kit::AXNode toNode(const DesktopElement& element, int level, int depth) {
    kit::AXNode node;
    if (!element.role.empty())
        node.role = element.role;
    if (!element.title.empty())
        node.title = element.title;
    if (!element.label.empty())
        node.label = element.label;
    // An editable element reports even an empty value, which tells an empty field from an element
    // that has no value.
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

}  // namespace

std::vector<kit::AXTreeResponse> AccessibilityTree::trees(const kit::AXTarget& target, int depth) const {
    std::vector<const GuestApp*> chosen;
    if (target.kind() == kit::AXTarget::Kind::all) {
        for (const auto& app : m_state.apps)
            chosen.push_back(&app);
    } else if (target.kind() == kit::AXTarget::Kind::visible) {
        for (const auto& app : m_state.apps)
            if (!app.hidden && !app.windows.empty())
                chosen.push_back(&app);
    } else {
        chosen.push_back(&m_apps.targetApp(target));
    }
    std::vector<kit::AXTreeResponse> result;
    for (const auto* app : chosen) {
        kit::AXTreeResponse tree;
        tree.app = app->name;
        tree.bundleId = app->bundleId;
        tree.pid = app->pid;
        // The title and frame come from the front window alone; an application without windows,
        // which the kind "all" lets through, leaves both unset.
        if (!app->windows.empty()) {
            const auto& window = app->windows.front();
            tree.window = window.title;
            tree.frame = kit::AXFrame{double(window.frame.x()), double(window.frame.y()),
                                      double(window.frame.width()), double(window.frame.height())};
        }
        tree.tree = toNode(m_layout.applicationElement(*app), 0, depth);
        result.push_back(std::move(tree));
    }
    return result;
}

// Returns a copy, because the laid-out elements live only as long as this call. Window id 0 marks
// a match in the menu bar, which is searched only when a label or role is given.
std::optional<AccessibilityTree::Found> AccessibilityTree::find(
    const GuestApp& app, const std::optional<std::string>& label,
    const std::optional<std::string>& role) const {
    for (const auto& window : app.windows) {
        const auto element = m_layout.windowElement(window);
        const auto* found = (label || role) ? findElement(element, label, role) : findFocused(element);
        if (found)
            return Found{window.id, *found};
    }
    if (label || role) {
        const auto bar = m_layout.menuBarFor(app);
        if (const auto* found = findElement(bar, label, role))
            return Found{0, *found};
    }
    return std::nullopt;
}

void AccessibilityTree::performAction(const kit::AXTarget& target, const std::optional<std::string>& label,
                                      const std::optional<std::string>& role, const std::string& action) {
    auto& app = m_apps.targetApp(target);
    const auto found = find(app, label, role);
    if (!found)
        throw GuestError::notFound("No element matches" +
                                   (label ? " the label \"" + *label + "\"" : std::string()) +
                                   (role ? " the role " + *role : std::string()) + " in " + app.name + ".");
    // Checked before anything is raised, so an unsupported action leaves the desktop as it was.
    const std::string kind = folded(action);
    if (kind != "axpress" && kind != "axconfirm" && kind != "axpick" && kind != "axopen" &&
        kind != "axraise" && kind != "axshowmenu" && kind != "axcancel")
        throw GuestError("The action " + action + " is not supported.");
    m_apps.raise(app);
    // Raising reorders the application list, so the target is taken from its front again and not
    // through the earlier reference.
    GuestApp& front = m_state.apps.front();
    GuestWindow* window = nullptr;
    if (found->windowID != 0) {
        auto at = std::find_if(front.windows.begin(), front.windows.end(),
                               [&](const GuestWindow& w) { return w.id == found->windowID; });
        // Brings the window forward and keeps the order of the rest: ids 5, 7, 9 with 9 chosen
        // become 9, 5, 7. The pointer is taken afterwards because the windows have moved; for the
        // menu bar it stays null.
        std::rotate(front.windows.begin(), at, at + 1);
        window = &front.windows.front();
    }
    if (kind == "axcancel") {
        m_state.openMenu.clear();
        return;
    }
    // The application and window are already in front, so these two end without a press.
    if (kind == "axraise" || kind == "axshowmenu")
        return;
    m_commands.press(front, window, found->element, kind == "axopen");
}

// Hands over only the first and last names of the path. A path that is too short is refused before
// anything is raised.
void AccessibilityTree::triggerMenuItem(const kit::AXTarget& target, const std::vector<std::string>& path) {
    if (path.size() < 2)
        throw GuestError("A menu path names a menu and an item.");
    m_apps.raise(m_apps.targetApp(target));
    m_state.openMenu.clear();
    m_commands.runMenuItem(m_state.apps.front(), path.front(), path.back());
}

// Replaces the whole value of an editable element, the focused one when neither label nor role is
// given. Unlike performAction it raises nothing.
void AccessibilityTree::setValue(const kit::AXTarget& target, const std::optional<std::string>& label,
                                 const std::optional<std::string>& role, const std::string& value) {
    auto& app = m_apps.targetApp(target);
    const auto found = find(app, label, role);
    if (!found)
        throw GuestError::notFound("No element to type into in " + app.name + ".");
    if (!found->element.editable)
        throw GuestError("The element " + found->element.label + " does not take a value.");
    auto* window = m_apps.windowByID(found->windowID);
    // Focus is stored as the element's command, and the same command picks the target: "text"
    // writes the window's text, any other its input.
    window->focus = found->element.command;
    window->allSelected = false;
    (found->element.command == "text" ? window->text : window->input) = value;
}

// Looks only at the front window and describes the window itself when nothing in it has focus.
// Without windows the reply holds just the application's name, bundle id and pid.
nlohmann::json AccessibilityTree::focusedElement(const kit::AXTarget& target) const {
    const auto& app = m_apps.targetApp(target);
    nlohmann::json object;
    if (!app.windows.empty()) {
        const auto element = m_layout.windowElement(app.windows.front());
        const auto* focused = findFocused(element);
        object = describe(focused ? *focused : element);
        object["window"] = app.windows.front().title;
    }
    object["app"] = app.name;
    object["bundleId"] = app.bundleId;
    object["pid"] = app.pid;
    return object;
}

std::vector<kit::BatchElement> AccessibilityTree::elements() const {
    std::vector<kit::BatchElement> list;
    const QRect screen(0, 0, m_state.width, m_state.height);
    std::function<void(const DesktopElement&, QRect)> visit = [&](const DesktopElement& element, QRect clip) {
        // Skipping an element skips its whole subtree and uses up no number, so ids run from 1
        // without gaps.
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
        // A list narrows the clip to its own visible part, so rows scrolled out of it are left
        // out: in a list covering y 0 to 49, a row starting at y 60 is skipped. Other roles pass
        // the clip on unchanged.
        const QRect inner = element.role == "AXList" ? element.frame & clip : clip;
        // What hangs under a menu bar title is not listed through that title.
        for (const auto& child : element.children)
            if (element.role != "AXMenuBarItem")
                visit(child, inner);
    };
    auto layers = m_layout.scene();
    // Walked in reverse so that the front layer is numbered first; within a layer a parent comes
    // before its children.
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        visit(*layer, screen);
    return list;
}

// Searches the scene's layers and not one application as find() does, and stops at the first match
// because only existence counts.
bool AccessibilityTree::hasElement(const std::string& label, const std::optional<std::string>& role) const {
    for (const auto& layer : m_layout.scene())
        if (findElement(layer, label, role))
            return true;
    return false;
}
}  // namespace pelko::guest
