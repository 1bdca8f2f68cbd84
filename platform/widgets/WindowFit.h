#pragma once
// Where a window goes on the screens it may open on: within one screen's available area (the
// desktop without its panels), no larger than that area, so that its title bar and its bottom
// edge are both on that screen, whatever size and place it asked for.

#include <QList>
#include <QRect>

#include <optional>

namespace pelko::platform {

class WindowFit {
public:
    WindowFit() = delete;

    // The area that the strip along the top of `frame`, `stripHeight` tall, meets most; nothing
    // when it meets none of them.
    static std::optional<QRect> areaUnderTitle(const QRect& frame, const QList<QRect>& areas,
                                               int stripHeight);
    // `frame` made no larger than `area` and moved, as little as it takes, to lie within it.
    static QRect within(const QRect& frame, const QRect& area);
    // A frame of this size, made no larger than `area`, centred in it.
    static QRect centred(QSize size, const QRect& area);
};

}  // namespace pelko::platform
