/*
 * Checks where a helper window opens, how its frame fits the screen once shown, and what it tells
 * its delegate. Three tables of rows drive the placement tests: one passes plain rectangles to the
 * static check, one reads the geometry of a window not yet shown, and one waits for the framed
 * window. The geometry rows hold for a screen of 800 by 800, which a test of its own asserts.
 * Tests that show a window run the main loop until a condition holds, because the window system
 * answers through events.
 */
#include "helper/ui/HelperWindow.h"

#include "helper/ui/FocusableVMView.h"
#include "helper/ui/StatusOverlay.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <vector>

namespace pelko::helper {
namespace {

struct OriginRow {
    const char* name;
    QRect frame;
    QList<QRect> screens;
    bool keeps;
};

class KeepsStoredOriginTest : public ::testing::TestWithParam<OriginRow> {};

TEST_P(KeepsStoredOriginTest, TheTopStripMustMeetAScreen) {
    EXPECT_EQ(HelperWindow::keepsStoredOrigin(GetParam().frame, GetParam().screens), GetParam().keeps);
}

// The visible area starts at y 25, so a frame can lie above it with its top still near the screen.
// Its last row is 899 and its last column 1439, where the second screen takes over.
const QRect mainScreen(0, 25, 1440, 875);
const QRect rightScreen(1440, 0, 1920, 1080);

// The corner row spans x -790 to 9 and starts at y 860, so ten columns of its strip meet the
// screen. The row at y 900 starts just past the last visible row, 899. The row at y -15 has most
// of its body on the screen and still fails, because the strip alone counts; it ends above y 25 as
// long as it is at most 40 pixels high. The last rows show that the same frame at x 2000 depends
// on the second screen being there.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeepsStoredOriginTest,
    ::testing::Values(
        OriginRow{"Inside", QRect(100, 100, 800, 600), {mainScreen}, true},
        OriginRow{"OnlyTheStripsCornerOnScreen", QRect(-790, 860, 800, 600), {mainScreen}, true},
        OriginRow{"StripBelowTheScreen", QRect(100, 900, 800, 600), {mainScreen}, false},
        OriginRow{"StripAboveTheVisibleArea", QRect(100, -15, 800, 600), {mainScreen}, false},
        OriginRow{"OnADetachedScreen", QRect(2000, 100, 800, 600), {mainScreen}, false},
        OriginRow{"OnTheSecondScreen", QRect(2000, 100, 800, 600), {mainScreen, rightScreen}, true},
        OriginRow{"NoScreens", QRect(0, 0, 800, 600), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The offscreen platform's one screen: 800 by 800, smaller than a new window.
QRect screenArea() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// The expected numbers in the rows below follow from this area, so another screen size shows up
// here by name and not just as wrong geometry.
TEST(HelperWindow, TheTestsScreenIsSmallerThanANewWindow) {
    EXPECT_EQ(screenArea(), QRect(0, 0, 800, 800));
}

struct PlacementRow {
    const char* name;
    std::optional<PersistedWindowState> state;
    // The window's geometry before it is shown, its frame taken to add a 40-pixel title bar.
    QRect geometry;
};

class WindowPlacementTest : public ::testing::TestWithParam<PlacementRow> {};

TEST_P(WindowPlacementTest, OpensAtTheSavedSizeAndPlaceAsFarAsTheScreenHasRoom) {
    const auto& row = GetParam();
    HelperWindow window("Work", row.state);
    EXPECT_EQ(window.windowTitle(), "Work");
    // pos() is the corner of the frame while size() leaves the frame out, so the rows mix the two:
    // a height of 760 plus the 40-pixel title bar fills the 800 of the screen.
    EXPECT_EQ(QRect(window.pos(), window.size()), row.geometry);
    EXPECT_EQ(window.minimumSize(), QSize(512, 512));
}

using Origin = PersistedWindowState::Origin;

// A window of 600 by 520 is 560 high with its title bar, so centring gives x (800 - 600) / 2 = 100
// and y (800 - 560) / 2 = 120. An origin off the screen ends in that same place. An origin whose
// title bar still meets the screen is shifted just as far as needed: y 300 becomes 800 - 560 =
// 240, x 700 becomes 800 - 600 = 200, and y -14 becomes 0 while x stays 10.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowPlacementTest,
    ::testing::Values(
        // 1024 by 768 with its title bar is larger than the screen both ways.
        PlacementRow{"NoState", std::nullopt, QRect(0, 0, 800, 760)},
        PlacementRow{"LargerSizeWithoutOrigin", PersistedWindowState{1440, 900}, QRect(0, 0, 800, 760)},
        PlacementRow{"SizeWithoutOrigin", PersistedWindowState{600, 520}, QRect(100, 120, 600, 520)},
        PlacementRow{"OriginOnScreen", PersistedWindowState{600, 520, Origin{10, 20}},
                     QRect(10, 20, 600, 520)},
        PlacementRow{"OriginOffScreen", PersistedWindowState{600, 520, Origin{5000, 5000}},
                     QRect(100, 120, 600, 520)},
        PlacementRow{"TitleBarAboveTheScreen", PersistedWindowState{600, 520, Origin{10, -14}},
                     QRect(10, 0, 600, 520)},
        PlacementRow{"BottomBelowTheScreen", PersistedWindowState{600, 520, Origin{10, 300}},
                     QRect(10, 240, 600, 520)},
        PlacementRow{"RightEdgePastTheScreen", PersistedWindowState{600, 520, Origin{700, 20}},
                     QRect(200, 20, 600, 520)},
        PlacementRow{"SavedOnALargerScreen", PersistedWindowState{1440, 900, Origin{100, 50}},
                     QRect(0, 0, 800, 760)}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShownRow {
    const char* name;
    std::optional<PersistedWindowState> state;
    // What the window asks for, without its frame.
    QSize wanted;
};

class ShownWindowTest : public ::testing::TestWithParam<ShownRow> {};

// Once the window system has framed the window, the whole frame is on the screen, and the window
// has the size it asked for as far as the screen has room for it with the frame drawn.
TEST_P(ShownWindowTest, TheFrameLiesWithinTheScreen) {
    HelperWindow window("Work", GetParam().state);
    window.show();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return window.isVisible(); }));
    // The real margins are read after the window is shown, since the window system decides them.
    // With 40 pixels on top and none elsewhere, 1024 by 768 grows to 1024 by 808 and is then
    // bounded to 800 by 800.
    const QMargins margins = window.windowHandle()->frameMargins();
    const QSize frame = GetParam().wanted.grownBy(margins).boundedTo(screenArea().size());
    // Polled, not checked once, because being visible does not mean the frame has already reached
    // its final place and size.
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] {
        return screenArea().contains(window.frameGeometry()) && window.frameGeometry().size() == frame;
    })) << "the frame is at " << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
        << window.frameGeometry().width() << "x" << window.frameGeometry().height();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ShownWindowTest,
    ::testing::Values(ShownRow{"NoState", std::nullopt, QSize(1024, 768)},
                      ShownRow{"SavedOnALargerScreen", PersistedWindowState{1440, 900, Origin{100, 50}},
                               QSize(1440, 900)}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps the calls in the order they arrive, so a test can compare whole sequences. Closing is
// refused until a test sets allowClose.
class RecordingWindowDelegate : public HelperWindowDelegate {
public:
    bool windowShouldClose() override {
        calls.push_back("shouldClose");
        return allowClose;
    }
    void windowWillClose() override { calls.push_back("willClose"); }
    void windowDidResize() override { calls.push_back("resize"); }
    void windowDidMove() override { calls.push_back("move"); }
    void windowWillEnterFullScreen() override { calls.push_back("enterFullScreen"); }
    void windowDidExitFullScreen() override { calls.push_back("exitFullScreen"); }

    bool allowClose = false;
    std::vector<std::string> calls;
};

TEST(HelperWindow, HoldsTheVMViewUnderTheOverlay) {
    HelperWindow window("Work", std::nullopt);
    ASSERT_NE(window.vmView(), nullptr);
    ASSERT_NE(window.statusOverlay(), nullptr);
    EXPECT_EQ(window.vmView()->parentWidget(), window.centralWidget());
    EXPECT_EQ(window.statusOverlay()->parentWidget(), window.centralWidget());
    const auto children = window.centralWidget()->children();
    // Among sibling widgets the later child is drawn on top, so the order in the list stands for
    // the overlay lying above the view.
    EXPECT_GT(children.indexOf(window.statusOverlay()), children.indexOf(window.vmView()));
}

TEST(HelperWindow, ReportsCloseRequestsGeometryAndFullScreenToItsDelegate) {
    // Declared before the window and so destroyed after it, which keeps the pointer the window
    // holds valid for the window's whole life.
    RecordingWindowDelegate delegate;
    HelperWindow window("Work", std::nullopt);
    window.setWindowDelegate(&delegate);
    window.show();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return window.isVisible(); }));
    // Drops whatever showing the window may have reported, so that the next entries come from the
    // resize alone.
    delegate.calls.clear();

    window.resize(800, 700);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !delegate.calls.empty(); }));
    // Comparing the whole list also proves that a resize is not reported as a move as well.
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"resize"});

    delegate.calls.clear();
    // An offset from the present place is sure to be a change; a move to the same place would not
    // be reported, and the wait would fail.
    window.move(window.pos() + QPoint(30, 40));
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !delegate.calls.empty(); }));
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"move"});

    delegate.calls.clear();
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"shouldClose"});

    delegate.calls.clear();
    window.showFullScreen();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return window.isFullScreen(); }));
    window.showNormal();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !window.isFullScreen(); }));
    // Entering and leaving full screen also changes the geometry, and how often that is reported
    // depends on the window system, so just the full-screen calls are compared.
    std::erase_if(delegate.calls, [](const auto& call) { return call == "resize" || call == "move"; });
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"enterFullScreen", "exitFullScreen"}));

    delegate.calls.clear();
    delegate.allowClose = true;
    EXPECT_TRUE(window.close());
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldClose", "willClose"}));
}

}  // namespace
}  // namespace pelko::helper
