/*
 * Shows a popover in an 800 by 600 window and checks where it lands, who owns its content
 * afterwards and which presses close it. The fixture owns window and content, while most popovers
 * are left to delete themselves after closePopover(). Tests that depend on presses outside or on
 * resizing call settle() first, because the popover's event filter is installed only in the next
 * turn of the event loop.
 */
#include "platform/widgets/Popover.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace pelko::platform {
namespace {

class PopoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<QMainWindow>();
        auto* central = new QWidget;
        window->setCentralWidget(central);
        window->resize(800, 600);
        anchor = new QPushButton(QStringLiteral("Anchor"), central);
        anchor->setGeometry(380, 10, 40, 30);
        content = std::make_unique<QWidget>();
        // A fixed size makes the expected geometry exact: 300 wide, and 120 high plus the arrow's
        // 8 where there is one.
        content->setFixedSize(300, 120);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The popover takes a turn of the event loop before it listens for presses outside.
    static void settle() { QTest::qWait(1); }

    // Content is declared last and so destroyed first; a popover must have handed it back, never
    // deleted it, or it would be freed twice.
    std::unique_ptr<QMainWindow> window;
    QPushButton* anchor = nullptr;
    std::unique_ptr<QWidget> content;
};

TEST_F(PopoverTest, OpensUnderItsAnchorAsAChildOfTheWindow) {
    auto* popover = new Popover(content.get(), PopoverBehavior::applicationDefined);
    popover->showRelativeTo(anchor);
    EXPECT_EQ(popover->parentWidget(), window.get());
    EXPECT_FALSE(popover->windowFlags() & Qt::Popup);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_FALSE(popover->isFlipped());
    const QRect anchorRect(anchor->mapTo(window.get(), QPoint(0, 0)), anchor->size());
    EXPECT_EQ(popover->geometry().top(), anchorRect.bottom() + 1);
    // Halving whole numbers can shift a centre by one, hence the tolerance.
    EXPECT_NEAR(popover->geometry().center().x(), anchorRect.center().x(), 1);
    EXPECT_EQ(popover->width(), 300);
    EXPECT_EQ(popover->height(), 120 + Popover::arrowHeight);
    EXPECT_EQ(content->parentWidget(), popover);
    EXPECT_EQ(content->mapTo(popover, QPoint(0, 0)), QPoint(0, Popover::arrowHeight));
    popover->closePopover();
}

TEST_F(PopoverTest, FlipsAboveAnAnchorWithNoRoomBelowAndStaysInsideTheWindow) {
    // Low and far right, so both the flip and the right margin come into play: the popover starts
    // at 494 and its last column is 793, within the allowed 794.
    anchor->setGeometry(760, 540, 40, 30);
    QPointer<Popover> popover = new Popover(content.get(), PopoverBehavior::applicationDefined);
    popover->showRelativeTo(anchor);
    EXPECT_TRUE(popover->isFlipped());
    EXPECT_EQ(popover->geometry().bottom() + 1, anchor->mapTo(window.get(), QPoint(0, 0)).y());
    EXPECT_LE(popover->geometry().right(), window->width() - Popover::windowMargin);
    // Flipped, the arrow's strip lies at the bottom and the content starts at the very top.
    EXPECT_EQ(content->mapTo(popover, QPoint(0, 0)), QPoint(0, 0));
    popover->closePopover();
}

TEST_F(PopoverTest, AnchoredOnTheWindowItSitsUnderTheTopEdgeCentred) {
    // It can live on the stack because the test never calls closePopover(), which would schedule a
    // delete; the destructor hands the content back.
    Popover popover(content.get(), PopoverBehavior::applicationDefined);
    popover.showRelativeTo(window.get());
    EXPECT_NEAR(popover.geometry().center().x(), window->width() / 2, 1);
    EXPECT_EQ(popover.geometry().top(), window->centralWidget()->geometry().top() + Popover::windowMargin);
    EXPECT_EQ(popover.height(), 120);
}

TEST_F(PopoverTest, ClosingHandsTheContentBackAndTellsOnce) {
    QPointer<Popover> popover = new Popover(content.get(), PopoverBehavior::applicationDefined);
    QSignalSpy closed(popover.data(), &Popover::closed);
    popover->showRelativeTo(anchor);
    popover->closePopover();
    // The popover still exists here, its deletion being only posted, and the second call returns
    // early because it is no longer shown.
    popover->closePopover();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(content->parentWidget(), nullptr);
    // Delivers the posted deletion now, without running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(popover.isNull());
}

TEST_F(PopoverTest, TheWindowGoingAwayNeverTakesTheContentWithIt) {
    auto* popover = new Popover(content.get(), PopoverBehavior::applicationDefined);
    popover->showRelativeTo(anchor);
    // Deleting the window deletes the popover as its child, and the popover's destructor releases
    // the content first.
    window.reset();
    EXPECT_EQ(content->parentWidget(), nullptr);
}

// What a press outside should do for one behaviour, in the popover's own window and in another
// one.
struct OutsideClickRow {
    const char* name;
    PopoverBehavior behavior;
    bool closesOnClickInItsWindow;
    bool closesOnClickInAnotherWindow;
};

class PopoverOutsideClickTest : public PopoverTest, public ::testing::WithParamInterface<OutsideClickRow> {};

TEST_P(PopoverOutsideClickTest, ClosesByItsBehaviour) {
    const auto& row = GetParam();
    QWidget other;
    other.resize(200, 200);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    QPointer<Popover> popover = new Popover(content.get(), row.behavior);
    QSignalSpy closed(popover.data(), &Popover::closed);
    popover->showRelativeTo(anchor);
    settle();
    // Clicks go to window handles because the filter only looks at presses delivered to a platform
    // window. The popover is a child of the window, so its geometry is already in the window's
    // coordinates.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, popover->geometry().center());
    EXPECT_EQ(closed.count(), 0) << "a click inside keeps it";

    QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(closed.count(), row.closesOnClickInAnotherWindow ? 1 : 0);
    // Only a popover that outlived the click in the other window can be tried in its own. The
    // point (20, 500) lies clear of both the popover and the anchor.
    if (closed.count() == 0) {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, QPoint(20, 500));
        EXPECT_EQ(closed.count(), row.closesOnClickInItsWindow ? 1 : 0);
    }
    // The QPointer is null if the clicks closed the popover and its deletion has already run; one
    // still open is closed here, which gives the content back.
    if (popover && popover->isShown())
        popover->closePopover();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PopoverOutsideClickTest,
    ::testing::Values(OutsideClickRow{"ApplicationDefined", PopoverBehavior::applicationDefined, false,
                                      false},
                      OutsideClickRow{"Transient", PopoverBehavior::transient, true, true},
                      OutsideClickRow{"SemiTransient", PopoverBehavior::semiTransient, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PopoverTest, FollowsItsAnchorWhenTheWindowResizes) {
    // Behind a stretch the button keeps to the bar's right end, so widening the bar moves it.
    auto* layoutAnchor = new QPushButton(QStringLiteral("Right"));
    auto* bar = new QWidget(window->centralWidget());
    auto* layout = new QHBoxLayout(bar);
    layout->addStretch();
    layout->addWidget(layoutAnchor);
    bar->setGeometry(0, 0, 800, 40);
    bar->show();
    QPointer<Popover> popover = new Popover(content.get(), PopoverBehavior::transient);
    popover->showRelativeTo(layoutAnchor);
    settle();
    const int before = popover->x();
    window->resize(1000, 600);
    // The bar is in no layout and has to be widened by hand; its own layout then moves the button.
    // The rightmost start for a popover 300 wide goes from 494 to 694.
    bar->setGeometry(0, 0, 1000, 40);
    QCoreApplication::processEvents();
    EXPECT_GT(popover->x(), before);
    popover->closePopover();
}

}  // namespace
}  // namespace pelko::platform
