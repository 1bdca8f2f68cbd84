#include "platform/widgets/WindowFit.h"

#include <algorithm>

namespace pelko::platform {

std::optional<QRect> WindowFit::areaUnderTitle(const QRect& frame, const QList<QRect>& areas,
                                               int stripHeight) {
    const QRect strip(frame.x(), frame.y(), frame.width(), stripHeight);
    std::optional<QRect> best;
    qint64 bestOverlap = 0;
    for (const QRect& area : areas) {
        if (!area.intersects(strip))
            continue;
        const QRect overlap = area.intersected(strip);
        const qint64 size = qint64(overlap.width()) * overlap.height();
        if (!best || size > bestOverlap) {
            best = area;
            bestOverlap = size;
        }
    }
    return best;
}

QRect WindowFit::within(const QRect& frame, const QRect& area) {
    const QSize size = frame.size().boundedTo(area.size());
    // Moved right or down only as far as the area's far edge allows, so the top left corner, and
    // the title bar with it, stays on screen.
    const int x = std::max(area.left(), std::min(frame.x(), area.x() + area.width() - size.width()));
    const int y = std::max(area.top(), std::min(frame.y(), area.y() + area.height() - size.height()));
    return {QPoint(x, y), size};
}

QRect WindowFit::centred(QSize size, const QRect& area) {
    const QSize fitted = size.boundedTo(area.size());
    return {QPoint(area.x() + (area.width() - fitted.width()) / 2,
                   area.y() + (area.height() - fitted.height()) / 2),
            fitted};
}

}  // namespace pelko::platform
