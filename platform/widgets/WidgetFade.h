#pragma once
// Fades of child widgets (overlays, rows leaving a list). A fade's completion runs when its time is
// up, unless a later fade or opacity change took the widget over meanwhile: only the latest fade
// of a widget decides what happens to it at the end.

#include <QWidget>

#include <chrono>
#include <functional>

namespace pelko::platform {

class WidgetFade {
public:
    static double opacity(const QWidget* widget);
    // At once, stopping a running fade (whose completion then never runs).
    static void setOpacity(QWidget* widget, double opacity);
    // A duration of zero ends the fade on the next turn of the event loop. The completion runs on
    // the main thread while `context` (the widget when none is given) lives; with a context of its
    // own it also runs when the widget went away meanwhile.
    static void animate(QWidget* widget, double toOpacity, std::chrono::milliseconds duration,
                        std::function<void()> completion = {}, QObject* context = nullptr);
};

}  // namespace pelko::platform
