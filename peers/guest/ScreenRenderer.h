#pragma once
// Paints the guest's screen from the desktop's scene, so that what a screenshot shows is exactly
// what the accessibility tree describes and what pointer input hits.

#include <QImage>

namespace pelko::guest {

class GuestDesktop;

class ScreenRenderer {
public:
    ScreenRenderer() = delete;
    static QImage render(const GuestDesktop& desktop);
};

}  // namespace pelko::guest
