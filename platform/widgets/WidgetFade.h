#pragma once
// Fades of child widgets (overlays, rows leaving a list). A fade's completion runs when its time is
// up, also when a later fade or opacity change took the widget over meanwhile; each fade has a
// generation, so a completion that must not undo a later fade can tell whether it is still the
// latest.

#include <QWidget>

#include <chrono>
#include <functional>

namespace pelko::platform {

class WidgetFade {
public:
    static double opacity(const QWidget* widget);
    // At once, stopping a running fade.
    static void setOpacity(QWidget* widget, double opacity);
    // A duration of zero ends the fade on the next turn of the event loop. The completion runs on
    // the main thread while `context` (the widget when none is given) lives; with a context of its
    // own it also runs when the widget went away meanwhile. Returns the fade's generation.
    static quint64 animate(QWidget* widget, double toOpacity, std::chrono::milliseconds duration,
                           std::function<void()> completion = {}, QObject* context = nullptr);
    // The generation of the widget's latest fade or opacity change.
    static quint64 generation(const QWidget* widget);
};

}  // namespace pelko::platform
