// The helper window's popovers belong to it: children of the window, stacked and hidden with it,
// and the "Auto Port Forward" notice closed by a press elsewhere in it.
#include "helper/ui/HelperToolbar.h"
#include "helper/ui/PopoverManager.h"
#include "helper/ui/PortForwardNotificationContentViewController.h"
#include "platform/settings/UserDefaults.h"
#include "platform/widgets/Popover.h"

#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPointer>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

namespace pelko::helper {
namespace {

using ID = HelperToolbar::ItemID;

// Wires a real toolbar, manager and main window together, without showing the window, so that each
// test chooses when it appears.
class PopoverWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops a stored toolbar setting first, so that an arrangement left by an earlier run
        // cannot change which items are there.
        platform::UserDefaults::standard().remove(HelperToolbar::identifier);
        m_window.resize(900, 600);
        m_window.setCentralWidget(new QWidget);
        m_toolbar.setWindow(&m_window);
        m_window.addToolBar(m_toolbar.toolbar());
        // The toolbar takes ownership of the manager below. The resolver asks the toolbar afresh
        // at each call, so it may be set before the items exist.
        auto manager = std::make_unique<PopoverManager>(&m_window);
        manager->setAnchorViewResolver(
            [this](const QString& identifier) { return m_toolbar.anchorView(identifier); });
        m_toolbar.setPopoverManager(std::move(manager));
        m_toolbar.setItemIdentifiers(HelperToolbar::defaultItemIdentifiers());
        m_toolbar.setGuestToolsStatus(kit::GuestToolsStatus::connected);
    }

    // A failed assertion leaves only this helper; the calling test carries on.
    void showWindow() {
        m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }

    // The notice as the helper shows it when the guest listens on a new port.
    platform::Popover* showNotice() {
        m_toolbar.showPortForwardNotificationPopover();
        m_toolbar.setPortForwardPermissionMappings({{8080, 8080, "node"}});
        // A popover listens for presses outside it from the next turn of the event loop on.
        QTest::qWait(1);
        // Null when the notice found no anchor, which is why the tests assert on the result before
        // using it.
        return m_toolbar.popoverManager()->presentedPopover();
    }

    // The position is in the window's own coordinates. Sending to the window handle lets Qt find
    // the child under the point, as with a real press.
    static void press(QWindow* window, QPoint at) {
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    }

    QMainWindow m_window;
    HelperToolbar m_toolbar;
};

struct ShownWithRow {
    const char* name;
    // Whether the window is on screen when the notice comes; else it is shown afterwards.
    bool windowShownFirst;
};

// The base fixture is also used by a plain TEST_F, so the parameter comes in through
// WithParamInterface instead of TestWithParam.
class PopoverShownWithWindowTest : public PopoverWindowTest,
                                   public ::testing::WithParamInterface<ShownWithRow> {};

// Both orders, window first or notice first, must end in the same state: one child widget inside
// the window, pointing at the Ports item.
TEST_P(PopoverShownWithWindowTest, TheNoticeIsAChildOfTheWindowUnderThePortsItem) {
    if (GetParam().windowShownFirst)
        showWindow();
    QPointer<platform::Popover> popover = showNotice();
    if (!GetParam().windowShownFirst)
        showWindow();
    ASSERT_NE(popover, nullptr) << "the notice found no item of the window to point at";
    EXPECT_EQ(popover->parentWidget(), &m_window);
    EXPECT_EQ(popover->window(), &m_window);
    EXPECT_FALSE(popover->isWindow());
    EXPECT_EQ(popover->windowType(), Qt::Widget);
    // Qt::Popup and Qt::Tool both contain the Qt::Window bit, so this check also fails for a
    // popover that is any ordinary kind of window.
    EXPECT_FALSE(popover->windowFlags() &
                 (Qt::Popup | Qt::Tool | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint));
    EXPECT_EQ(popover->windowHandle(), nullptr) << "no platform window of its own";
    EXPECT_EQ(popover->anchor(), m_toolbar.item(ID::portForwards));
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->content(), m_toolbar.autoForwardPopover());
}

INSTANTIATE_TEST_SUITE_P(Rows, PopoverShownWithWindowTest,
                         ::testing::Values(ShownWithRow{"WindowOnScreen", true},
                                           ShownWithRow{"WindowShownAfterwards", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Shown alone, the toolbar is its own top-level window. It has the same items and status as in the
// fixture, so the missing window is what must make the anchor null.
TEST_F(PopoverWindowTest, AToolbarInNoWindowGivesNoAnchor) {
    HelperToolbar loose;
    loose.setItemIdentifiers(HelperToolbar::defaultItemIdentifiers());
    loose.setGuestToolsStatus(kit::GuestToolsStatus::connected);
    loose.toolbar()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(loose.toolbar()));
    // A popover on it would be a window of its own over every other program's.
    EXPECT_EQ(loose.anchorView(ID::portForwards), nullptr);
}

// The lambdas in the rows capture nothing, which lets them convert to these plain function
// pointers.
struct WindowChangeRow {
    const char* name;
    void (*leave)(QMainWindow&);
    void (*comeBack)(QMainWindow&);
};

class PopoverWindowChangeTest : public PopoverWindowTest,
                                public ::testing::WithParamInterface<WindowChangeRow> {};

// Hiding or minimizing the window must neither delete the popover nor make the toolbar forget the
// notice. The QPointer turns null if the popover is deleted, so it is asserted again after each
// change.
TEST_P(PopoverWindowChangeTest, TheNoticeGoesAndComesBackWithItsWindow) {
    showWindow();
    QPointer<platform::Popover> popover = showNotice();
    ASSERT_NE(popover, nullptr);
    GetParam().leave(m_window);
    QCoreApplication::processEvents();
    ASSERT_NE(popover, nullptr);
    // Qt still reports the children of a minimized window as visible, so only the hidden case can
    // be held to isVisible() being false.
    EXPECT_FALSE(popover->isVisible() && !m_window.isMinimized()) << "on screen without its window";
    EXPECT_EQ(popover->window(), &m_window);
    GetParam().comeBack(m_window);
    QCoreApplication::processEvents();
    ASSERT_NE(popover, nullptr) << "the notice was closed by its window going";
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->parentWidget(), &m_window);
    EXPECT_NE(m_toolbar.autoForwardPopover(), nullptr);
    // The item sits inside the toolbar, so its corner is mapped to the window to share coordinates
    // with the popover. QRect::bottom() is the last row inside the rectangle: an item at y 5 with
    // height 30 has bottom 34, and the popover must start at 35.
    const QRect anchor(m_toolbar.item(ID::portForwards)->mapTo(&m_window, QPoint(0, 0)),
                       m_toolbar.item(ID::portForwards)->size());
    EXPECT_EQ(popover->geometry().top(), anchor.bottom() + 1) << "still under the Ports item";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PopoverWindowChangeTest,
    ::testing::Values(WindowChangeRow{"Hidden", [](QMainWindow& window) { window.hide(); },
                                      [](QMainWindow& window) { window.show(); }},
                      WindowChangeRow{"Minimized", [](QMainWindow& window) { window.showMinimized(); },
                                      [](QMainWindow& window) { window.showNormal(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// `closes` is the expected outcome: true when the press must take the notice away.
struct PressRow {
    const char* name;
    enum class Where { insideTheNotice, elsewhereInTheWindow, onTheVMViewPlace, anotherWindow } where;
    bool closes;
};

class SemiTransientNoticePressTest : public PopoverWindowTest,
                                     public ::testing::WithParamInterface<PressRow> {};

// Uses real presses on window handles, and the notice may react only to those in its own window.
TEST_P(SemiTransientNoticePressTest, APressElsewhereInTheHelperWindowClosesIt) {
    QWidget other;
    other.resize(300, 200);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    showWindow();
    QPointer<platform::Popover> popover = showNotice();
    ASSERT_NE(popover, nullptr);
    using Where = PressRow::Where;
    switch (GetParam().where) {
        case Where::insideTheNotice:
            // The popover is a child of the window, so the centre of its geometry can be used as a
            // window position directly.
            press(m_window.windowHandle(), popover->geometry().center());
            break;
        case Where::elsewhereInTheWindow:
            // Close to the bottom right corner, far from a notice that hangs under the toolbar.
            press(m_window.windowHandle(), QPoint(m_window.width() - 20, m_window.height() - 20));
            break;
        case Where::onTheVMViewPlace:
            press(m_window.windowHandle(), m_window.centralWidget()->geometry().center());
            break;
        case Where::anotherWindow:
            press(other.windowHandle(), QPoint(50, 50));
            break;
    }
    QCoreApplication::processEvents();
    // The toolbar, the manager and the popover must agree on the outcome. A closed popover may be
    // deleted already or merely no longer shown, so the last check accepts either.
    EXPECT_EQ(m_toolbar.autoForwardPopover() == nullptr, GetParam().closes);
    EXPECT_EQ(m_toolbar.popoverManager()->isActive(), !GetParam().closes);
    EXPECT_EQ(popover.isNull() || !popover->isShown(), GetParam().closes);
}

// Only the two presses inside the helper window but off the notice close it; one on the notice
// itself or in another window leaves it open.
INSTANTIATE_TEST_SUITE_P(
    Rows, SemiTransientNoticePressTest,
    ::testing::Values(PressRow{"InsideTheNotice", PressRow::Where::insideTheNotice, false},
                      PressRow{"ElsewhereInTheWindow", PressRow::Where::elsewhereInTheWindow, true},
                      PressRow{"OnTheWindowsContent", PressRow::Where::onTheVMViewPlace, true},
                      PressRow{"InAnotherWindow", PressRow::Where::anotherWindow, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::helper
