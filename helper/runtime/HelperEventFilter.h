#pragma once
// The helper's look at input before the normal dispatch: popovers see every key-down before any
// shortcut or default button (and may swallow it) and every left or right mouse-down (which goes on
// regardless); with quit or hide capture on, Ctrl+Q and Ctrl+H (Ctrl the only modifier, the platform's
// command key) quit or hide the application before any window or view sees them.

#include "platform/widgets/KeyDownRouter.h"

#include <QEvent>

#include <functional>

class QKeyEvent;
class QMouseEvent;

namespace pelko::helper {

class HelperEventFilter {
public:
    using KeyHandler = platform::KeyDownRouter::Handler;
    using MouseHandler = std::function<void(QMouseEvent*)>;

    HelperEventFilter(std::function<void()> terminate, std::function<void()> hide)
        : m_terminate(std::move(terminate)), m_hide(std::move(hide)) {}

    bool captureQuitEnabled() const { return m_captureQuitEnabled; }
    void setCaptureQuitEnabled(bool enabled) { m_captureQuitEnabled = enabled; }
    bool captureHideEnabled() const { return m_captureHideEnabled; }
    void setCaptureHideEnabled(bool enabled) { m_captureHideEnabled = enabled; }
    // True from the handler swallows the key event.
    void setPopoverKeyHandler(KeyHandler handler) { m_popoverKeys.setHandler(std::move(handler)); }
    void setPopoverMouseHandler(MouseHandler handler) { m_popoverMouseHandler = std::move(handler); }

    // One delivery of an input event, `toPlatformWindow` when it goes to the platform window (the
    // first delivery of a key or mouse press); true when it was consumed here.
    bool consumes(QEvent* event, bool toPlatformWindow = true);

private:
    std::function<void()> m_terminate;
    std::function<void()> m_hide;
    bool m_captureQuitEnabled = false;
    bool m_captureHideEnabled = false;
    platform::KeyDownRouter m_popoverKeys;
    MouseHandler m_popoverMouseHandler;
};

}  // namespace pelko::helper
