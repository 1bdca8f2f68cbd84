// A sheet opens over its window and within the screen, however large its content asks to be and
// wherever its window is.
#include "platform/widgets/SheetWindow.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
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

// The window a sheet covered is the one the keys go to once the sheet has gone, whether the sheet
// ended itself or an alert over it was the last thing answered; a sheet that ends while another of
// the application's windows has the keys leaves them there.
struct SheetEnd {
    const char* name;
    bool alertOverTheSheet;       // an alert of the sheet's was answered last
    bool anotherWindowActive;     // another window took the keys before the sheet ended
};

void PrintTo(const SheetEnd& row, std::ostream* out) {
    *out << row.name;
}

class SheetWindowEndTest : public ::testing::TestWithParam<SheetEnd> {};

TEST_P(SheetWindowEndTest, GivesTheKeysBackToItsWindow) {
    const SheetEnd& row = GetParam();
    QWidget window;
    window.setObjectName("window");
    window.resize(600, 500);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(runMainLoopUntil([&] { return QApplication::activeWindow() == &window; }));
    auto* sheet = new SheetWindow(&window, "Sheet", new QWidget, QSize(300, 200));
    sheet->begin();
    sheet->activateWindow();
    ASSERT_TRUE(runMainLoopUntil([&] { return QApplication::activeWindow() == sheet; }));
    if (row.alertOverTheSheet) {
        auto* alert = new QMessageBox(QMessageBox::Warning, "Alert", "Something to read.", QMessageBox::Ok, sheet);
        alert->setWindowModality(Qt::WindowModal);
        alert->open();
        alert->activateWindow();
        ASSERT_TRUE(runMainLoopUntil([&] { return QApplication::activeWindow() == alert; }));
        // Answered: the alert goes, and the sheet ends with it.
        alert->done(QMessageBox::Ok);
        alert->deleteLater();
    }
    QWidget other;
    if (row.anotherWindowActive) {
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        ASSERT_TRUE(runMainLoopUntil([&] { return QApplication::activeWindow() == &other; }));
    }
    sheet->end();
    QWidget* const expected = row.anotherWindowActive ? &other : &window;
    EXPECT_TRUE(runMainLoopUntil([&] { return QApplication::activeWindow() == expected; }))
        << "the keys go to "
        << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString() : "no window");
}

INSTANTIATE_TEST_SUITE_P(Rows, SheetWindowEndTest,
                         ::testing::Values(SheetEnd{"TheSheetEndsItself", false, false},
                                           SheetEnd{"AfterItsAlert", true, false},
                                           SheetEnd{"WhileAnotherWindowHasTheKeys", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A button whose menu opened the sheet keeps the pointer as Qt last told it: the menu held the
// pointer when it left, and the sheet blocked its window, so no one told the button it had gone.
// Once the sheet has gone, the button the pointer is not over reads as such, and the one it is over
// keeps its hover.
TEST(SheetWindowEndTest, ForgetsThePointerOverButtonsItHasLeftWhileTheSheetWasOpen) {
    QWidget window;
    window.resize(600, 500);
    auto* layout = new QVBoxLayout(&window);
    auto* left = new QToolButton;
    auto* under = new QToolButton;
    left->setAutoRaise(true);
    under->setAutoRaise(true);
    layout->addWidget(left);
    layout->addWidget(under);
    window.show();
    ASSERT_TRUE(runMainLoopUntil([&] { return window.isVisible() && under->isVisible(); }));
    QCursor::setPos(under->mapToGlobal(under->rect().center()));
    auto* sheet = new SheetWindow(&window, "Sheet", new QWidget, QSize(300, 200));
    sheet->begin();
    ASSERT_TRUE(runMainLoopUntil([&] { return sheet->isVisible(); }));
    // What the window last heard: the pointer over both (the one it left, and the one it is over).
    left->setAttribute(Qt::WA_UnderMouse, true);
    under->setAttribute(Qt::WA_UnderMouse, true);
    sheet->end();
    EXPECT_FALSE(left->underMouse());
    EXPECT_TRUE(under->underMouse());
}

}  // namespace
}  // namespace pelko::platform
