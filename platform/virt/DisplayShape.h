#pragma once
// The shape a guest display takes to fill the view that shows it, as a display that follows its
// view does: the display keeps its width in pixels, so the guest draws as finely as configured,
// and its height follows the view's proportions within sensible bounds.

#include <QRect>
#include <QSize>

namespace pelko::platform {

class DisplayShape {
public:
    DisplayShape() = delete;

    // The flattest and the tallest display, as heights per width: beyond them the view shows
    // bands, as a real display would not stretch that far either.
    static constexpr double flattest = 5.0 / 16;
    static constexpr double tallest = 5.0 / 4;

    // The display of `display`'s width in `view`'s proportions; `display` itself for an empty view
    // or display.
    static QSize following(QSize display, QSize view);

    // Where a display of this shape shows in the view: scaled to fit and centred, and over the
    // whole view when its proportions are the view's as closely as whole pixels of the display
    // allow, since a band of a pixel or two would be the rounding, not another shape. Empty for
    // an empty view or display.
    static QRect placement(QSize display, QSize view);
};

}  // namespace pelko::platform
