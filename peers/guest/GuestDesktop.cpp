/*
 * Sets up the desktop's shared state, with Finder as the first application and an extra Recovery
 * window in recovery mode, and passes drawing, saving and restoring on to functions that work from
 * that state.
 */
#include "peers/guest/GuestDesktop.h"

#include "peers/guest/DesktopStateCoding.h"
#include "peers/guest/KnownApps.h"
#include "peers/guest/ScreenRenderer.h"

#include <algorithm>

namespace pelko::guest {

GuestDesktop::GuestDesktop(int width, int height, bool recovery, std::string home) {
    m_state.width = width;
    m_state.height = height;
    m_state.recovery = recovery;
    m_state.home = std::move(home);
    m_state.pointer = QPoint(width / 2, height / 2);
    auto& finder = m_apps.startApp("Finder", finderID);
    if (recovery) {
        auto& window = m_apps.openWindow(finder, GuestWindow::Kind::plain, "Recovery");
        window.text = "Recovery: reinstall or repair the system.";
    }
}

void GuestDesktop::resize(int width, int height) {
    m_state.width = width;
    m_state.height = height;
    // The last valid pixel is one less than the size: after shrinking from 1024 to 800 wide, a
    // pointer at x = 900 moves to 799. Both sizes must be at least 1, as std::clamp needs an
    // ordered range.
    m_state.pointer =
        QPoint(std::clamp(m_state.pointer.x(), 0, width - 1), std::clamp(m_state.pointer.y(), 0, height - 1));
}

QImage GuestDesktop::render() const {
    return ScreenRenderer::render(*this);
}

nlohmann::json GuestDesktop::save() const {
    return saveDesktop(m_state);
}

void GuestDesktop::restore(const nlohmann::json& state) {
    restoreDesktop(m_state, state);
}

}  // namespace pelko::guest
