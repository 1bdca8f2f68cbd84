// Where a window is placed on the small screens of laptops (1280 by 800, 1366 by 768 with a panel),
// first opened or at a place asked for on a larger screen, and what it keeps once shown.
#include "platform/widgets/WindowPlacement.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace pelko::platform {
namespace {

using pelko::testing::runMainLoopUntil;

const QRect laptop(0, 0, 1280, 800);
// 1366 by 768 with a 28-pixel panel along the bottom.
const QRect smallLaptop(0, 0, 1366, 740);
// A second screen to the right of the laptop.
const QRect rightScreen(1280, 0, 1920, 1080);

struct FrameRow {
    const char* name;
    QSize size;
    std::optional<QPoint> origin;
    QList<QRect> areas;
    QRect frame;
};

class WindowPlacementFrameTest : public ::testing::TestWithParam<FrameRow> {};

TEST_P(WindowPlacementFrameTest, LiesWithinOneScreenWithItsTitleBar) {
    const QRect frame = WindowPlacement::frameFor(GetParam().size, GetParam().origin, GetParam().areas);
    EXPECT_EQ(frame, GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowPlacementFrameTest,
    ::testing::Values(
        // 40 pixels of title bar assumed above the window.
        FrameRow{"FirstOnALaptop", QSize(640, 480), std::nullopt, {laptop}, QRect(320, 140, 640, 520)},
        FrameRow{"FirstAboveAPanel", QSize(640, 480), std::nullopt, {smallLaptop}, QRect(363, 110, 640, 520)},
        FrameRow{"FirstTallerThanTheArea", QSize(660, 740), std::nullopt, {smallLaptop}, QRect(353, 0, 660, 740)},
        FrameRow{"AtItsPlace", QSize(640, 480), QPoint(100, 50), {laptop}, QRect(100, 50, 640, 520)},
        // Asked for on a 2560 by 1440 screen that the laptop has replaced.
        FrameRow{"PlaceFromALargerScreen", QSize(1800, 1100), QPoint(600, 200), {laptop}, QRect(0, 0, 1280, 800)},
        FrameRow{"PlaceBelowThePanel", QSize(640, 480), QPoint(300, 500), {smallLaptop}, QRect(300, 220, 640, 520)},
        FrameRow{"PlaceOnTheSecondScreen", QSize(640, 480), QPoint(1500, 100), {laptop, rightScreen},
                 QRect(1500, 100, 640, 520)},
        FrameRow{"PlaceOnAScreenThatIsGone", QSize(640, 480), QPoint(1500, 100), {laptop}, QRect(320, 140, 640, 520)}),
    [](const auto& info) { return std::string(info.param.name); });

// A window that its owner makes larger after it was placed and before the window system framed it (a
// sheet that grows with its content) keeps that size once framed, as far as the screen has room.
TEST(WindowPlacementTest, AWindowResizedBeforeItIsFramedKeepsItsNewSize) {
    QWidget window;
    window.resize(300, 200);
    auto* placement = new WindowPlacement(&window);
    placement->place();
    window.resize(300, 500);
    window.show();
    ASSERT_TRUE(runMainLoopUntil([&] {
        return window.isVisible() && window.windowHandle() && !window.windowHandle()->frameMargins().isNull();
    }));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(runMainLoopUntil([&] { return area.contains(window.frameGeometry()); }));
    EXPECT_EQ(window.size(), QSize(300, 500));
}

}  // namespace
}  // namespace pelko::platform
