// Windows that ask for more than a screen has: the sizes and places of laptops' small screens
// (1280 by 800 and 1366 by 768, panels and all) and of a desk with two screens.
#include "platform/widgets/WindowFit.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

// The helper's first window under a plain window manager: 1024 by 768 of content below its menu
// bar and toolbar, framed with a title bar, 1026 by 827 in all.
const QSize firstWindow(1026, 827);
const QRect laptop(0, 0, 1280, 800);
// 1366 by 768 with a 28-pixel panel along the bottom.
const QRect smallLaptop(0, 0, 1366, 740);
// A second screen to the right of the laptop, with a panel along its top.
const QRect rightScreen(1280, 30, 1920, 1050);

struct CentredRow {
    const char* name;
    QSize size;
    QRect area;
    QRect frame;
};

class WindowFitCentredTest : public ::testing::TestWithParam<CentredRow> {};

TEST_P(WindowFitCentredTest, IsNoLargerThanTheAreaAndCentredInIt) {
    const QRect frame = WindowFit::centred(GetParam().size, GetParam().area);
    EXPECT_EQ(frame, GetParam().frame);
    EXPECT_TRUE(GetParam().area.contains(frame));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowFitCentredTest,
    ::testing::Values(CentredRow{"FirstWindowOnALaptop", firstWindow, laptop, QRect(127, 0, 1026, 800)},
                      CentredRow{"FirstWindowAboveAPanel", firstWindow, smallLaptop, QRect(170, 0, 1026, 740)},
                      CentredRow{"WiderThanTheScreen", QSize(1600, 600), laptop, QRect(0, 100, 1280, 600)},
                      CentredRow{"FitsAsItIs", QSize(800, 600), laptop, QRect(240, 100, 800, 600)},
                      CentredRow{"OnTheSecondScreen", QSize(800, 600), rightScreen,
                                 QRect(1840, 255, 800, 600)}),
    [](const auto& info) { return std::string(info.param.name); });

struct WithinRow {
    const char* name;
    QRect frame;
    QRect area;
    QRect fitted;
};

class WindowFitWithinTest : public ::testing::TestWithParam<WithinRow> {};

TEST_P(WindowFitWithinTest, ShrinksAndMovesTheFrameIntoTheArea) {
    const QRect fitted = WindowFit::within(GetParam().frame, GetParam().area);
    EXPECT_EQ(fitted, GetParam().fitted);
    EXPECT_TRUE(GetParam().area.contains(fitted));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowFitWithinTest,
    ::testing::Values(
        WithinRow{"FitsAsItIs", QRect(100, 50, 800, 600), laptop, QRect(100, 50, 800, 600)},
        // The window of the issue: title bar above the screen, bottom below it.
        WithinRow{"TallerThanTheScreen", QRect(127, -14, 1026, 827), laptop, QRect(127, 0, 1026, 800)},
        WithinRow{"TallerThanTheAreaAboveAPanel", QRect(170, 10, 1026, 827), smallLaptop,
                  QRect(170, 0, 1026, 740)},
        WithinRow{"TitleBarAboveTheScreen", QRect(100, -14, 800, 600), laptop, QRect(100, 0, 800, 600)},
        WithinRow{"BottomBelowTheScreen", QRect(100, 500, 800, 600), laptop, QRect(100, 200, 800, 600)},
        WithinRow{"RightEdgePastTheScreen", QRect(900, 50, 800, 600), laptop, QRect(480, 50, 800, 600)},
        WithinRow{"LeftEdgeBeforeTheScreen", QRect(-300, 50, 800, 600), laptop, QRect(0, 50, 800, 600)},
        // Saved on a 2560 by 1440 screen that the laptop has replaced.
        WithinRow{"SavedOnALargerScreen", QRect(600, 200, 1800, 1100), laptop, QRect(0, 0, 1280, 800)},
        WithinRow{"BelowTheSecondScreensPanel", QRect(1500, 0, 800, 600), rightScreen,
                  QRect(1500, 30, 800, 600)}),
    [](const auto& info) { return std::string(info.param.name); });

struct AreaRow {
    const char* name;
    QRect frame;
    QList<QRect> areas;
    std::optional<QRect> area;
};

class WindowFitAreaTest : public ::testing::TestWithParam<AreaRow> {};

TEST_P(WindowFitAreaTest, IsTheScreenThatHoldsMostOfTheTitleBar) {
    EXPECT_EQ(WindowFit::areaUnderTitle(GetParam().frame, GetParam().areas, 40), GetParam().area);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowFitAreaTest,
    ::testing::Values(
        AreaRow{"OnTheLaptop", QRect(100, 50, 800, 600), {laptop, rightScreen}, laptop},
        AreaRow{"MostlyOnTheSecondScreen", QRect(1000, 100, 800, 600), {laptop, rightScreen}, rightScreen},
        AreaRow{"MostlyOnTheLaptop", QRect(1000, 100, 400, 600), {laptop, rightScreen}, laptop},
        AreaRow{"TitleBarPartlyAboveTheScreen", QRect(127, -14, 1026, 827), {laptop}, laptop},
        // The second screen is gone: its place belongs to no screen.
        AreaRow{"OnAScreenThatIsGone", QRect(1500, 100, 800, 600), {laptop}, std::nullopt},
        AreaRow{"NoScreens", QRect(0, 0, 800, 600), {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
