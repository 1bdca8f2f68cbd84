// A menu's button reads as the pointer lies once its menu has closed, though Qt never told it the
// pointer left (the menu held the pointer, and a sheet opened from it blocked the window).
#include "platform/widgets/PointerLeft.h"

#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace pelko::platform {
namespace {

struct MenuEnd {
    const char* name;
    bool pointerOverTheButton;  // where the pointer lies once the menu has gone
};

void PrintTo(const MenuEnd& row, std::ostream* out) {
    *out << row.name;
}

class PointerLeftTest : public ::testing::TestWithParam<MenuEnd> {};

TEST_P(PointerLeftTest, AMenusButtonReadsAsThePointerLiesOnceItsMenuHasClosed) {
    QWidget window;
    window.resize(400, 300);
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(button);
    menu->addAction("Edit\u2026");
    button->setMenu(menu);
    noteThePointerLeftWhenMenuCloses(button);
    layout->addWidget(button);
    layout->addStretch();
    window.show();
    ASSERT_TRUE(pelko::testing::runMainLoopUntil([&] { return button->isVisible(); }));

    // While the menu is open: Qt last heard the pointer over the button, and then the pointer went
    // on to the menu's item (or stayed) without the button hearing of it.
    QTimer::singleShot(0, menu, [&] {
        button->setAttribute(Qt::WA_UnderMouse, true);
        QCursor::setPos(GetParam().pointerOverTheButton ? button->mapToGlobal(button->rect().center())
                                                        : window.mapToGlobal(QPoint(390, 290)));
        menu->hide();
    });
    QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
    QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
    ASSERT_FALSE(menu->isVisible());
    EXPECT_TRUE(pelko::testing::runMainLoopUntil(
        [&] { return button->underMouse() == GetParam().pointerOverTheButton; }))
        << "reads as under the pointer: " << button->underMouse();
    EXPECT_FALSE(button->isDown());
}

INSTANTIATE_TEST_SUITE_P(Rows, PointerLeftTest,
                         ::testing::Values(MenuEnd{"PointerElsewhere", false}, MenuEnd{"PointerStillOver", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
