/*
 * Checks the drawing by sampling single pixels of images made from solid-coloured icons, and the
 * stack by reading its entries and animation frames straight after a change. One test also runs
 * the event loop until the timer stops, to see that the last image shown is the end state.
 */
#include "helper/ui/DockIcon.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

QImage solid(QColor color) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

GuestForegroundApp app(const std::string& bundleId, QColor color) {
    return {bundleId, bundleId, std::make_shared<const QImage>(solid(color))};
}

// A point of the 512-point canvas (origin bottom left) read in the 256-point image.
QColor at(const QImage& image, double x, double y) {
    // Halves the scale and flips y: (60, 430) reads pixel (30, 41). y has to stay above 0, which
    // would give row 256, one past the last.
    return image.pixelColor(int(x / 2), int((DockIcon::canvasSide - y) / 2));
}

struct Probe {
    double x, y;
    int alpha;  // -1: anything opaque enough to be the icon
    QColor color;
};

void expectPixels(const QImage& image, const std::vector<Probe>& probes) {
    // Stops before a pixel is read from an image of the wrong size; it leaves only this helper, so
    // the calling test goes on.
    ASSERT_EQ(image.size(), QSize(256, 256));
    for (const Probe& probe : probes) {
        SCOPED_TRACE(testing::Message() << "at " << probe.x << "," << probe.y);
        const QColor pixel = at(image, probe.x, probe.y);
        if (probe.alpha == 0) {
            EXPECT_EQ(pixel.alpha(), 0);
            continue;
        }
        // The colour tolerance allows for premultiplied storage: at an alpha of 46 one stored step
        // is worth about 255 / 46 = 5.5 colour levels.
        EXPECT_NEAR(pixel.alpha(), probe.alpha, 3);
        EXPECT_NEAR(pixel.red(), probe.color.red(), 8);
        EXPECT_NEAR(pixel.green(), probe.color.green(), 8);
        EXPECT_NEAR(pixel.blue(), probe.color.blue(), 8);
    }
}

TEST(DockIconTest, AppModeFillsTheWholeImage) {
    // (2, 2) and (510, 510) lie right in opposite corners, which a rounded clip would leave
    // transparent.
    expectPixels(DockIcon::appImage(solid(Qt::red)),
                 {{2, 2, 255, Qt::red}, {256, 256, 255, Qt::red}, {510, 510, 255, Qt::red}});
}

// (60, 60) and (80, 80) tell the rounded corner from a square one. The corner's arc is centred at
// 128.42 on both axes: the first point is about 96.8 away and outside the radius, the second about
// 68.5 and inside.
TEST(DockIconTest, GlassClipsTheIconToTheRoundedBody) {
    // Without the overlay: the body (56, 56, 400, 400) with corner radius 72.42 holds the icon.
    expectPixels(DockIcon::glassImage(solid(Qt::blue), QImage()), {{256, 256, 255, Qt::blue},
                                                                   {60, 256, 255, Qt::blue},
                                                                   {30, 256, 0, {}},
                                                                   {60, 60, 0, {}},
                                                                   {80, 80, 255, Qt::blue},
                                                                   {480, 256, 0, {}}});
    // The overlay lies over the whole canvas, above the body.
    QImage overlay(512, 512, QImage::Format_ARGB32);
    overlay.fill(Qt::transparent);
    overlay.setPixelColor(10, 10, Qt::green);
    // This block shrinks to 2 × 2 pixels outside the body, so (0, 0) stays green only if the clip
    // no longer holds when the overlay is drawn.
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            overlay.setPixelColor(x, y, Qt::green);
    const QImage glass = DockIcon::glassImage(solid(Qt::blue), overlay);
    EXPECT_GT(glass.pixelColor(0, 0).green(), 100);
}

TEST(DockIconTest, SlotsAreRecentered) {
    EXPECT_TRUE(DockIcon::centeredSlots(0).empty());
    EXPECT_EQ(DockIcon::centeredSlots(1), (std::vector<DockIcon::Slot>{{0, 0, 1.0, 1.0}}));
    const std::vector<DockIcon::Slot> two{{-32.5, 32.5, 1.0, 1.0}, {32.5, -32.5, 0.6, 0.9}};
    EXPECT_EQ(DockIcon::centeredSlots(2), two);
    EXPECT_EQ(DockIcon::centeredSlots(5), two);
}

TEST(DockIconTest, TheStackDrawsTheFrontApplicationOverThePlaceholder) {
    std::vector<QImage> shown;
    DockIcon icon([&](const QImage& image) { shown.push_back(image); });
    icon.handleForegroundAppChange(std::string("stack"), app("a", Qt::red), [] {});
    ASSERT_EQ(icon.iconStack().size(), 2u);
    EXPECT_EQ(icon.iconStack()[1].bundleId, DockIcon::placeholderBundleId);
    EXPECT_TRUE(shown.empty()) << "nothing is drawn before the first tick";

    // At the end: A as a 400-point square shifted 32.5 left and up, the placeholder as a
    // 360-point square shifted 32.5 right and down at opacity 0.6 (its body white 0.95 at alpha
    // 0.3), which shows only in a strip to the right of A.
    const QImage end = icon.drawCompositeIcon(1.0);
    // The placeholder's alpha times its slot's opacity: 0.3 × 0.6 × 255 = 45.9, rounded to 46.
    const int placeholderAlpha = int(0.3 * 0.6 * 255 + 0.5);
    // The placeholder picture has its own margin, so in the 360-point square its body spans only
    // about 147.9 to 429.1 across, while A ends at 423.5. The point at 427 lies in the strip
    // between them; (450, 80) is inside the square but beyond the body.
    expectPixels(end, {{223.5, 288.5, 255, Qt::red},
                       {60, 430, 255, Qt::red},
                       {427, 200, placeholderAlpha, QColor::fromRgbF(0.95, 0.95, 0.95)},
                       {20, 20, 0, {}},
                       {450, 80, 0, {}},
                       {500, 500, 0, {}}});

    // The end image had to be drawn before this loop, as the last tick clears the frames. The time
    // limit turns an animation that never ends into a failed assertion.
    QElapsedTimer waited;
    waited.start();
    while (icon.isAnimating() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_FALSE(icon.isAnimating());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), end);
}

TEST(DockIconTest, TheStackKeepsTheTwoMostRecentApplications) {
    DockIcon icon([](const QImage&) {});
    const auto ids = [&] {
        std::vector<std::string> found;
        for (const auto& entry : icon.iconStack())
            found.push_back(entry.bundleId);
        return found;
    };
    icon.handleForegroundAppChange(std::string("stack"), app("a", Qt::red), [] {});
    icon.handleForegroundAppChange(std::string("stack"), app("b", Qt::green), [] {});
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
    // B comes in, A moves back, the placeholder leaves towards the exit point.
    ASSERT_EQ(icon.iconAnimationFrames().size(), 3u);
    const auto& leaving = icon.iconAnimationFrames()[2];
    // The back slot (32.5, -32.5) moved on by 20 right and down.
    EXPECT_DOUBLE_EQ(leaving.toX, 52.5);
    EXPECT_DOUBLE_EQ(leaving.toY, -52.5);
    EXPECT_DOUBLE_EQ(leaving.toOpacity, 0);
    const auto& entering = icon.iconAnimationFrames()[0];
    // The front slot (-32.5, 32.5) shifted by 60 to the left and 30 up.
    EXPECT_DOUBLE_EQ(entering.fromX, -92.5);
    EXPECT_DOUBLE_EQ(entering.fromY, 62.5);
    icon.handleForegroundAppChange(std::string("stack"), app("c", Qt::blue), [] {});
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "b"}));
    // b is already in the stack, so the two swap places and c is not dropped.
    icon.handleForegroundAppChange(std::string("stack"), app("b", Qt::green), [] {});
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));
}

TEST(DockIconTest, WithoutAModeNothingAndWithoutAnApplicationTheStillPicture) {
    int shown = 0;
    int fallbacks = 0;
    DockIcon icon([&](const QImage&) { ++shown; });
    icon.handleForegroundAppChange(std::nullopt, app("a", Qt::red), [&] { ++fallbacks; });
    EXPECT_EQ(shown + fallbacks, 0);
    EXPECT_TRUE(icon.iconStack().empty());
    icon.handleForegroundAppChange(std::string("app"), app("a", Qt::red), [&] { ++fallbacks; });
    EXPECT_EQ(shown, 1);
    icon.handleForegroundAppChange(std::string("glass"), std::nullopt, [&] { ++fallbacks; });
    EXPECT_EQ(fallbacks, 1);
}

}  // namespace
}  // namespace pelko::helper
