#pragma once
// The helper's look at input before the normal dispatch: popovers see every key-down (and may
// swallow it) and every left or right mouse-down (which goes on regardless); with quit or hide
// capture on, Ctrl+Q and Ctrl+H (Ctrl the only modifier, the platform's command key) quit or
// hide the application before any window or view sees them.

#include <QEvent>

#include <functional>

class QKeyEvent;
class QMouseEvent;

namespace pelko::helper {

class HelperEventFilter {
public:
    using KeyHandler = std::function<bool(QKeyEvent*)>;
    using MouseHandler = std::function<void(QMouseEvent*)>;

    HelperEventFilter(std::function<void()> terminate, std::function<void()> hide)
        : m_terminate(std::move(terminate)), m_hide(std::move(hide)) {}

    bool captureQuitEnabled() const { return m_captureQuitEnabled; }
    void setCaptureQuitEnabled(bool enabled) { m_captureQuitEnabled = enabled; }
    bool captureHideEnabled() const { return m_captureHideEnabled; }
    void setCaptureHideEnabled(bool enabled) { m_captureHideEnabled = enabled; }
    // True from the handler swallows the key event.
    void setPopoverKeyHandler(KeyHandler handler) { m_popoverKeyHandler = std::move(handler); }
    void setPopoverMouseHandler(MouseHandler handler) { m_popoverMouseHandler = std::move(handler); }

    // One input event as the window system delivers it; true when it was consumed here.
    bool consumes(QEvent* event);

private:
    std::function<void()> m_terminate;
    std::function<void()> m_hide;
    bool m_captureQuitEnabled = false;
    bool m_captureHideEnabled = false;
    KeyHandler m_popoverKeyHandler;
    MouseHandler m_popoverMouseHandler;
};

}  // namespace pelko::helper
