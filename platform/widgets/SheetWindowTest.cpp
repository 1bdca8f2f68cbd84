// A sheet opens over its window and within the screen, however large its content asks to be and
// wherever its window is.
#include "platform/widgets/SheetWindow.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QWindow>

namespace pelko::platform {
namespace {

using pelko::testing::runMainLoopUntil;

// The offscreen platform's one screen is 800 by 800.
QRect screenArea() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

struct SheetRow {
    const char* name;
    // The sheet's window, its frame's place and size.
    QRect window;
    // What the sheet's content asks for.
    QSize content;
};

class SheetWindowPlacementTest : public ::testing::TestWithParam<SheetRow> {};

TEST_P(SheetWindowPlacementTest, LiesWithinTheScreenOverItsWindow) {
    QWidget window;
    window.resize(GetParam().window.size());
    window.move(GetParam().window.topLeft());
    window.show();
    ASSERT_TRUE(runMainLoopUntil([&] { return window.isVisible(); }));
    // Content that scrolls, so the sheet may be smaller than it asks for.
    auto* content = new QScrollArea;
    content->setMinimumSize(200, 150);
    auto* sheet = new SheetWindow(&window, "Sheet", content, GetParam().content);
    sheet->begin();
    ASSERT_TRUE(runMainLoopUntil([&] {
        return sheet->isVisible() && sheet->windowHandle() && !sheet->windowHandle()->frameMargins().isNull();
    }));
    const QRect area = screenArea();
    EXPECT_TRUE(runMainLoopUntil([&] { return area.contains(sheet->frameGeometry()); }))
        << "the frame is at " << sheet->frameGeometry().x() << "," << sheet->frameGeometry().y() << " "
        << sheet->frameGeometry().width() << "x" << sheet->frameGeometry().height();
    // As large as it asks for, as far as the screen has room.
    const QSize frameSize = GetParam().content.grownBy(sheet->windowHandle()->frameMargins()).boundedTo(area.size());
    EXPECT_EQ(sheet->frameGeometry().size(), frameSize);
    EXPECT_TRUE(window.frameGeometry().intersects(sheet->frameGeometry()));
    sheet->end();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SheetWindowPlacementTest,
    ::testing::Values(SheetRow{"FitsOverItsWindow", QRect(100, 100, 600, 500), QSize(400, 300)},
                      // A form that grew with a long list, on a screen smaller than it.
                      SheetRow{"TallerThanTheScreen", QRect(100, 100, 600, 500), QSize(500, 1000)},
                      SheetRow{"WiderThanTheScreen", QRect(100, 100, 600, 500), QSize(1000, 300)},
                      SheetRow{"WindowNearTheBottom", QRect(100, 560, 600, 220), QSize(500, 400)},
                      SheetRow{"WindowNearTheRightEdge", QRect(560, 100, 220, 500), QSize(500, 400)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
