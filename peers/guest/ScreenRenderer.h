#pragma once
// Paints the guest's screen from the desktop's scene, so that what a screenshot shows is exactly
// what the accessibility tree describes and what pointer input hits.

#include <QImage>

#include <string>

namespace pelko::guest {

class GuestDesktop;

class ScreenRenderer {
public:
    ScreenRenderer() = delete;
    static QImage render(const GuestDesktop& desktop);
    // The application's icon: a rounded square in the app's own colour with its initial.
    static QImage appIcon(const std::string& name, int size);
};

}  // namespace pelko::guest
