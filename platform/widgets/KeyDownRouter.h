#pragma once
// Offers every key-down to one handler, once, before shortcuts and default buttons can take it.
// Qt first asks the focus widget with a ShortcutOverride whether a shortcut may eat the key, then
// delivers the press twice (to the platform window, then to the widget); the handler decides at
// the first of these and every later delivery of the same key-down gets the same answer.

#include <QKeyEvent>

#include <functional>
#include <optional>

namespace pelko::platform {

class KeyDownRouter {
public:
    // True from the handler takes the key: no shortcut fires and no widget sees it.
    using Handler = std::function<bool(const QKeyEvent&)>;

    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // One delivery of an event; `toPlatformWindow` is whether it goes to the platform window (a
    // key press's first delivery). True when the event is consumed here.
    bool consumes(QEvent* event, bool toPlatformWindow);

private:
    // How far the key-down has come: a second press to the platform window with the same stamp is
    // a new key-down.
    enum class Stage { override, press };

    struct Decision {
        int key;
        Qt::KeyboardModifiers modifiers;
        quint64 timestamp;
        bool taken;
        Stage stage;
    };

    bool decide(const QKeyEvent& key, Stage stage);
    bool sameKeyDown(const QKeyEvent& key) const;

    Handler m_handler;
    std::optional<Decision> m_lastDecision;
};

}  // namespace pelko::platform
