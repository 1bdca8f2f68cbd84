#include "helper/ui/HelperWindow.h"

#include "helper/ui/FocusableVMView.h"
#include "helper/ui/StatusOverlay.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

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

const QRect mainScreen(0, 25, 1440, 875);
const QRect rightScreen(1440, 0, 1920, 1080);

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

QPoint centered(QSize size) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    return area.center() - QPoint(size.width() / 2, size.height() / 2);
}

struct PlacementRow {
    const char* name;
    std::optional<PersistedWindowState> state;
    QSize size;
    std::optional<QPoint> position;  // nothing: centred
};

class WindowPlacementTest : public ::testing::TestWithParam<PlacementRow> {};

TEST_P(WindowPlacementTest, OpensAtTheSavedSizeAndPlace) {
    const auto& row = GetParam();
    HelperWindow window("Work", row.state);
    EXPECT_EQ(window.windowTitle(), "Work");
    EXPECT_EQ(window.size(), row.size);
    EXPECT_EQ(window.pos(), row.position.value_or(centered(row.size)));
    EXPECT_EQ(window.minimumSize(), QSize(512, 512));
}

using Origin = PersistedWindowState::Origin;

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowPlacementTest,
    ::testing::Values(PlacementRow{"NoState", std::nullopt, QSize(1024, 768), std::nullopt},
                      PlacementRow{"SizeWithoutOrigin", PersistedWindowState{1440, 900}, QSize(1440, 900),
                                   std::nullopt},
                      PlacementRow{"OriginOnScreen", PersistedWindowState{600, 520, Origin{10, 20}},
                                   QSize(600, 520), QPoint(10, 20)},
                      PlacementRow{"OriginOffScreen", PersistedWindowState{600, 520, Origin{5000, 5000}},
                                   QSize(600, 520), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_GT(children.indexOf(window.statusOverlay()), children.indexOf(window.vmView()));
}

TEST(HelperWindow, ReportsCloseRequestsGeometryAndFullScreenToItsDelegate) {
    RecordingWindowDelegate delegate;
    HelperWindow window("Work", std::nullopt);
    window.setWindowDelegate(&delegate);
    window.show();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return window.isVisible(); }));
    delegate.calls.clear();

    window.resize(800, 700);
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return !delegate.calls.empty(); }));
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"resize"});

    delegate.calls.clear();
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
    std::erase_if(delegate.calls, [](const auto& call) { return call == "resize" || call == "move"; });
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"enterFullScreen", "exitFullScreen"}));

    delegate.calls.clear();
    delegate.allowClose = true;
    EXPECT_TRUE(window.close());
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldClose", "willClose"}));
}

}  // namespace
}  // namespace pelko::helper
