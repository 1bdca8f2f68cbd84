#pragma once
// The 0.2-second fades of the helper window's overlays. A fade's completion runs when its time
// is up even when a later fade took over the widget meanwhile, as the overlays expect.

#include <QWidget>

#include <functional>

namespace pelko::helper {

class WidgetFade {
public:
    static constexpr int durationMilliseconds = 200;

    static double opacity(const QWidget* widget);
    // At once, stopping a running fade.
    static void setOpacity(QWidget* widget, double opacity);
    static void animate(QWidget* widget, double toOpacity, std::function<void()> completion = {});
};

}  // namespace pelko::helper
