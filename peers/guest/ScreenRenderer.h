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
    // Paints into `image`, reusing its pixels when it has the screen's size and nobody else holds
    // it, so that a stream of frames does not take fresh memory for each.
    static void render(const GuestDesktop& desktop, QImage& image);
    // The application's icon: a rounded square in the app's own colour with its initial.
    static QImage appIcon(const std::string& name, int size);
};

}  // namespace pelko::guest
