#include "platform/virt/DisplayShape.h"

#include <algorithm>
#include <cmath>

namespace pelko::platform {

QSize DisplayShape::following(QSize display, QSize view) {
    if (display.isEmpty() || view.isEmpty())
        return display;
    const double proportion = std::clamp(double(view.height()) / view.width(), flattest, tallest);
    return {display.width(), int(std::lround(display.width() * proportion))};
}

}  // namespace pelko::platform
