// Pointer input: clicks on menus, the Dock, windows and their controls; title-bar drags; scrolling.
#include "peers/guest/DesktopPointer.h"

#include "peers/guest/DesktopElementSearch.h"
#include "peers/guest/DesktopNames.h"
#include "peers/guest/GuestError.h"
#include "peers/guest/KnownApps.h"

#include <algorithm>
#include <cmath>

namespace pelko::guest {

// Looks at windows only, front to back, so the first visible one holding the point is the topmost.
// The app and window pointers lead into the state and hold only until its lists change; the
// element is a copy, because the tree it comes from is local.
DesktopPointer::Hit DesktopPointer::hitTest(QPoint point) {
    Hit hit;
    for (auto& app : m_state.apps) {
        if (app.hidden)
            continue;
        for (auto& window : app.windows) {
            if (!window.frame.contains(point))
                continue;
            hit.app = &app;
            hit.window = &window;
            const auto element = m_layout.windowElement(window);
            if (const auto* deepest = deepestAt(element, point))
                hit.element = *deepest;
            // The close button lies inside the title bar's 28 pixels but must stay clickable, so
            // it does not count as a place to drag.
            hit.titleBar = point.y() < window.frame.y() + DesktopLayout::titleBarHeight && hit.element &&
                           hit.element->command != "close";
            return hit;
        }
    }
    return hit;
}

// Covers the Dock and menus too, unlike hitTest. The scene runs back to front, so the search
// starts from its end.
std::optional<DesktopElement> DesktopPointer::elementAt(QPoint point) const {
    const auto layers = m_layout.scene();
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        if (const auto* found = deepestAt(*layer, point))
            return *found;
    return std::nullopt;
}

// Tests what lies on top first: the open menu, the menu bar, the Dock, then windows. Each step
// that takes the click returns, so nothing underneath is pressed as well.
void DesktopPointer::click(QPoint point, bool twice, bool secondary) {
    m_state.pointer = point;
    auto bar = m_layout.menuBarFor(m_state.apps.front());
    if (!m_state.openMenu.empty()) {
        for (const auto& item : bar.children) {
            if (item.title != m_state.openMenu)
                continue;
            for (const auto& entry : item.children.front().children)
                if (entry.frame.contains(point)) {
                    m_commands.press(m_state.apps.front(), m_apps.frontWindow(), entry, false);
                    return;
                }
        }
        // A click outside the items and the bar only closes the menu. One on the bar falls
        // through, so another title can be opened directly.
        if (!bar.frame.contains(point)) {
            m_state.openMenu.clear();
            return;
        }
    }
    if (bar.frame.contains(point)) {
        for (const auto& item : bar.children)
            if (item.frame.contains(point)) {
                // A click on the title of the open menu closes it.
                m_state.openMenu = m_state.openMenu == item.title ? "" : item.title;
                return;
            }
        m_state.openMenu.clear();
        return;
    }
    const auto dockBar = m_layout.dock();
    if (dockBar.frame.contains(point)) {
        // The five characters cut off are "dock:", which leaves the bundle ID. A click between
        // icons does nothing.
        for (const auto& item : dockBar.children)
            if (item.frame.contains(point))
                m_apps.launch(item.command.substr(5));
        return;
    }
    auto hit = hitTest(point);
    // The bare desktop belongs to Finder, which is expected to be running.
    if (!hit.app) {
        m_apps.raise(*m_apps.findApp(finderID));
        return;
    }
    // Raising changes the order of the apps, so the window is remembered by ID and found again in
    // the app now in front.
    const int windowID = hit.window->id;
    m_apps.raise(*hit.app);
    auto& front = m_state.apps.front();
    auto at = std::find_if(front.windows.begin(), front.windows.end(),
                           [&](const GuestWindow& w) { return w.id == windowID; });
    // Moves the clicked window to the front and keeps the others in order: A, B, C with C clicked
    // becomes C, A, B.
    std::rotate(front.windows.begin(), at, at + 1);
    // A secondary click presses nothing; on a row it only selects the name left after "row:".
    if (hit.element && !secondary)
        m_commands.press(front, &front.windows.front(), *hit.element, twice);
    else if (hit.element && hit.element->command.starts_with("row:"))
        front.windows.front().selection = hit.element->command.substr(4);
}

// The point comes from a label if given, else from x and y together, else it stays where the
// pointer was.
nlohmann::json DesktopPointer::pointerEvent(const PointerEvent& event) {
    QPoint point = m_state.pointer;
    if (event.label) {
        std::optional<QRect> frame;
        auto layers = m_layout.scene();
        // The topmost layer is searched first, so of two windows with a "Close" button the front
        // one is meant.
        for (auto layer = layers.rbegin(); layer != layers.rend() && !frame; ++layer)
            if (const auto* found = findElement(*layer, event.label, std::nullopt))
                frame = found->frame;
        if (!frame)
            throw GuestError::notFound("No element on screen has the label \"" + *event.label + "\".");
        point = frame->center();
    } else if (event.x && event.y) {
        point = QPoint(static_cast<int>(std::lround(*event.x)), static_cast<int>(std::lround(*event.y)));
    }
    // Looked up before the action runs, so the reply describes what was under the pointer even if
    // the action closes or moves it.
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
            // The window is found by ID on each move, since it may have closed since the button
            // went down.
            if (auto* window = m_apps.windowByID(m_dragWindow)) {
                window->frame.translate(point - *m_dragStart);
                window->frame.moveTop(std::max(window->frame.top(), DesktopLayout::menuBarHeight));
            }
            // The start follows the pointer, so each move adds only its own step: from 100 to 110
            // to 115 shifts the window by 10, then 5.
            m_dragStart = point;
        }
        m_state.pointer = point;
    } else if (action == "down" || action == "mousedown") {
        const auto hit = hitTest(point);
        // With a menu open, a press on a title bar goes to click() instead, which closes the menu.
        if (hit.window && hit.titleBar && m_state.openMenu.empty()) {
            m_state.pointer = point;
            m_dragStart = point;
            m_dragWindow = hit.window->id;
        } else {
            const auto now = std::chrono::steady_clock::now();
            // A second press within 400 ms and at most 4 pixels away, across and down added
            // together, counts as a double click. The first has already acted as a single one.
            const bool twice = now - m_lastClick < std::chrono::milliseconds(400) &&
                               (point - m_lastClickPoint).manhattanLength() <= 4;
            m_lastClick = now;
            m_lastClickPoint = point;
            click(point, twice, secondary);
        }
    } else if (action == "up" || action == "mouseup") {
        // Clicks act on the press, so a release has work to do only when a drag is under way: it
        // adds the last step and ends the drag.
        if (m_dragStart) {
            if (auto* window = m_apps.windowByID(m_dragWindow)) {
                window->frame.translate(point - *m_dragStart);
                window->frame.moveTop(std::max(window->frame.top(), DesktopLayout::menuBarHeight));
            }
            m_dragStart.reset();
        }
        m_state.pointer = point;
    } else if (action == "drag") {
        // A missing end coordinate keeps that of the start, so a drag may give only one of them.
        const QPoint end(static_cast<int>(std::lround(event.endX.value_or(point.x()))),
                         static_cast<int>(std::lround(event.endY.value_or(point.y()))));
        const auto hit = hitTest(point);
        if (hit.window && hit.titleBar) {
            const int windowID = hit.window->id;
            m_apps.raise(*hit.app);
            auto* window = m_apps.windowByID(windowID);
            window->frame.translate(end - point);
            // Keeps the title bar from sliding under the menu bar, where it could no longer be
            // grabbed.
            window->frame.moveTop(std::max(window->frame.top(), DesktopLayout::menuBarHeight));
        }
        m_state.pointer = end;
    } else if (action == "scroll") {
        m_state.pointer = point;
        const auto hit = hitTest(point);
        const double delta = event.deltaY.value_or(0);
        if (hit.window && hit.window->kind == GuestWindow::Kind::finder && delta != 0) {
            const int rows = static_cast<int>(m_layout.folderEntries(hit.window->folder).size());
            // Rounds away from zero so that a small movement still scrolls: 5 pixels give one row
            // down, -30 give two rows up.
            const int step = static_cast<int>(delta > 0 ? std::ceil(delta / DesktopLayout::rowHeight)
                                                        : std::floor(delta / DesktopLayout::rowHeight));
            // The last row can reach the top of the list but not pass it; an empty folder stays at
            // 0.
            hit.window->scroll = std::clamp(hit.window->scroll + step, 0, std::max(0, rows - 1));
        }
    } else {
        throw GuestError("The pointer action " + event.action + " is not supported.");
    }
    // The position reported is where the action began, also for a drag.
    nlohmann::json reply = {{"ok", true}, {"action", event.action}, {"x", point.x()}, {"y", point.y()}};
    if (hitElement)
        reply["element"] = describe(*hitElement);
    return reply;
}
}  // namespace pelko::guest
