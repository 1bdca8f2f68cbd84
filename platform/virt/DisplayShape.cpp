/*
 * Works out, without keeping any state, the size a guest display takes for a view and the
 * rectangle where it then shows.
 */
#include "platform/virt/DisplayShape.h"

#include <algorithm>
#include <cmath>

namespace pelko::platform {

QSize DisplayShape::following(QSize display, QSize view) {
    // Also keeps the division below from a zero width.
    if (display.isEmpty() || view.isEmpty())
        return display;
    const double proportion = std::clamp(double(view.height()) / view.width(), flattest, tallest);
    return {display.width(), int(std::lround(display.width() * proportion))};
}

QRect DisplayShape::placement(QSize display, QSize view) {
    if (display.isEmpty() || view.isEmpty())
        return {};
    const auto rounded = [](int side, int viewSide, int otherViewSide) {
        return std::lround(double(side) * otherViewSide / viewSide);
    };
    // For 1280 by 801 in a 1600 by 1001 view, 1280 * 1001 / 1600 = 800.8 rounds to 801, so the
    // display fills the view.
    if (rounded(display.width(), view.width(), view.height()) == display.height() ||
        rounded(display.height(), view.height(), view.width()) == display.width())
        return QRect(QPoint(0, 0), view);
    const QSize scaled = display.scaled(view, Qt::KeepAspectRatio);
    return QRect(QPoint((view.width() - scaled.width()) / 2, (view.height() - scaled.height()) / 2), scaled);
}

}  // namespace pelko::platform
