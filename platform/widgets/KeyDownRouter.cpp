// A key-down is known again by its key, modifiers and time stamp, which its override and its press
// share. Each goes to the platform window first and is then passed on to the focus widget and up
// its parents.
#include "platform/widgets/KeyDownRouter.h"

namespace pelko::platform {

bool KeyDownRouter::sameKeyDown(const QKeyEvent& key) const {
    return m_lastDecision && m_lastDecision->key == key.key() &&
           m_lastDecision->modifiers == key.modifiers() && m_lastDecision->timestamp == key.timestamp();
}

bool KeyDownRouter::decide(const QKeyEvent& key, Stage stage) {
    const bool taken = m_handler && m_handler(key);
    m_lastDecision = Decision{key.key(), key.modifiers(), key.timestamp(), taken, stage};
    return taken;
}

bool KeyDownRouter::consumes(QEvent* event, bool toPlatformWindow) {
    switch (event->type()) {
        case QEvent::ShortcutOverride: {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool taken = (toPlatformWindow || !sameKeyDown(*key)) ? decide(*key, Stage::override)
                                                                        : m_lastDecision->taken;
            if (!taken)
                return false;
            // Accepted, the override keeps the shortcut map out and lets the press come, which is
            // then consumed as well.
            key->accept();
            return true;
        }
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool newKeyDown =
                !sameKeyDown(*key) || (toPlatformWindow && m_lastDecision->stage == Stage::press);
            if (!newKeyDown) {
                if (toPlatformWindow)
                    m_lastDecision->stage = Stage::press;
                return m_lastDecision->taken;
            }
            return toPlatformWindow && decide(*key, Stage::press);
        }
        default:
            return false;
    }
}

}  // namespace pelko::platform
