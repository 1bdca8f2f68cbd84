// The library window opens within the screen: on the tests' screen as shown, and on the small
// screens of laptops (1280 by 800, 1366 by 768 with a panel) as it would be placed, with room for
// all of its content.
#include "app/library/LibraryTestSupport.h"
#include "app/library/VMListDemoView.h"
#include "platform/testing/MainLoop.h"
#include "platform/widgets/WindowPlacement.h"

#include <gtest/gtest.h>

#include <QMenuBar>
#include <QScreen>
#include <QWindow>

namespace pelko::app {
namespace {

using pelko::testing::runMainLoopUntil;
using testing::LibraryFixture;

// Placed by the application rather than wherever the window manager puts a window without a
// place (some put it partly below a small screen): centred in the available area, a title bar
// assumed, and within it once framed.
TEST(VMListDemoViewFitTest, OpensCentredWithinTheScreensAvailableArea) {
    LibraryFixture fixture;
    VMListDemoView window(fixture.store(), fixture.delegate());
    window.menuBar()->addMenu("PelkoVM");
    window.show();
    const QRect area = window.screen()->availableGeometry();
    ASSERT_TRUE(runMainLoopUntil([&] {
        return window.isVisible() && window.windowHandle() && !window.windowHandle()->frameMargins().isNull();
    }));
    EXPECT_TRUE(runMainLoopUntil([&] {
        const QRect frame = window.frameGeometry();
        return area.contains(frame) &&
               frame.topLeft() == platform::WindowPlacement::frameFor(window.size(), std::nullopt, {area}).topLeft();
    })) << "the frame is at " << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
        << window.frameGeometry().width() << "x" << window.frameGeometry().height();
}

struct ScreenRow {
    const char* name;
    QRect area;
};

class VMListDemoViewScreenTest : public ::testing::TestWithParam<ScreenRow> {};

TEST_P(VMListDemoViewScreenTest, HasRoomForTheWholeWindow) {
    LibraryFixture fixture;
    for (const int vms : {0, 12}) {
        SCOPED_TRACE(vms);
        for (int i = fixture.store().vms().size(); i < vms; ++i)
            fixture.addVM("VM " + std::to_string(i));
        VMListDemoView window(fixture.store(), fixture.delegate());
        window.menuBar()->addMenu("PelkoVM");
        const QRect area = GetParam().area;
        const QRect frame = platform::WindowPlacement::frameFor(window.size(), std::nullopt, {area});
        EXPECT_TRUE(area.contains(frame));
        // What the content needs at the least is no more than the window is given there: nothing
        // of it is cut off, the list scrolls.
        const QSize given = frame.size().shrunkBy(platform::WindowPlacement::assumedFrameMargins);
        EXPECT_EQ(given.expandedTo(window.minimumSizeHint()), given);
        EXPECT_EQ(given.expandedTo(window.minimumSize()), given);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, VMListDemoViewScreenTest,
                         ::testing::Values(ScreenRow{"Laptop", QRect(0, 0, 1280, 800)},
                                           // 1366 by 768 with a 28-pixel panel along the bottom.
                                           ScreenRow{"SmallLaptopWithAPanel", QRect(0, 0, 1366, 740)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::app
