#pragma once
// Pointer input: what a click, a double click, a title-bar drag or a scroll at a point does.

#include "peers/guest/DesktopApps.h"
#include "peers/guest/DesktopCommands.h"
#include "peers/guest/DesktopLayout.h"

#include <QPoint>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace pelko::guest {

struct PointerEvent {
    std::string action;
    std::optional<double> x{}, y{};
    std::string button = "left";
    std::optional<std::string> label{};
    std::optional<double> endX{}, endY{}, deltaX{}, deltaY{};
};

class DesktopPointer {
public:
    DesktopPointer(DesktopState& state, DesktopApps& apps, const DesktopLayout& layout,
                   DesktopCommands& commands)
        : m_state(state), m_apps(apps), m_layout(layout), m_commands(commands) {}

    // Returns what was hit.
    nlohmann::json pointerEvent(const PointerEvent& event);

private:
    struct Hit {
        GuestApp* app = nullptr;
        GuestWindow* window = nullptr;
        std::optional<DesktopElement> element;
        bool titleBar = false;
    };

    Hit hitTest(QPoint point);
    // The front-most element the screen shows at the point.
    std::optional<DesktopElement> elementAt(QPoint point) const;
    void click(QPoint point, bool twice, bool secondary);

    DesktopState& m_state;
    DesktopApps& m_apps;
    const DesktopLayout& m_layout;
    DesktopCommands& m_commands;
    // A title-bar drag under way: where the pointer was last and which window moves.
    std::optional<QPoint> m_dragStart;
    int m_dragWindow = 0;
    // Two presses close in time and place are a double click.
    std::chrono::steady_clock::time_point m_lastClick;
    QPoint m_lastClickPoint;
};

}  // namespace pelko::guest
