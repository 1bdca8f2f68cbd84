// Only the exact command chord counts: Ctrl+Shift+Q or Ctrl+Alt+Q always reach the guest.
#include "helper/runtime/HelperEventFilter.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace pelko::helper {

bool HelperEventFilter::consumes(QEvent* event, bool toPlatformWindow) {
    if (m_popoverKeys.consumes(event, toPlatformWindow))
        return true;
    // The same press is delivered again to the widget inside the window. Leaving here keeps one
    // click or chord from being acted on twice.
    if (!toPlatformWindow)
        return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (m_popoverMouseHandler &&
                (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton))
                m_popoverMouseHandler(mouse);
            // False even after the handler ran, so the click that a popover sees still reaches its
            // target.
            return false;
        }
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            // Equality, not a bit test: Ctrl+Shift holds the Control bit too but compares unequal,
            // so it passes on.
            if (key->modifiers() != Qt::ControlModifier)
                return false;
            if (key->key() == Qt::Key_Q && m_captureQuitEnabled) {
                m_terminate();
                // Consumed whatever becomes of the request: even if the delegate refuses the quit,
                // the guest does not see the key.
                return true;
            }
            if (key->key() == Qt::Key_H && m_captureHideEnabled) {
                m_hide();
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

}  // namespace pelko::helper
