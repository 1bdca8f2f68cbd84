/*
 * Sends simulated key clicks to a window holding a line edit and a Ctrl+S action, and checks that
 * the router's handler is asked once per key-down and that its answer holds for shortcut and
 * widget alike. An application-wide filter hands each event to the router and tells it whether the
 * receiver is a platform window. The last test calls the router directly with hand-made events.
 */
#include "platform/widgets/KeyDownRouter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>

namespace pelko::platform {
namespace {

// Routes as the application object does: every delivery, the platform window's first.
class RoutingFilter : public QObject {
public:
    explicit RoutingFilter(KeyDownRouter& router) : m_router(router) { qApp->installEventFilter(this); }
    ~RoutingFilter() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        return m_router.consumes(event, watched->isWindowType());
    }

private:
    KeyDownRouter& m_router;
};

struct RouteRow {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool taken;
    int shortcutsFired;
    int keysSeenByTheWidget;
};

class KeyDownRouterTest : public ::testing::TestWithParam<RouteRow> {};

TEST_P(KeyDownRouterTest, TheHandlerDecidesOnceBeforeShortcutsAndWidgets) {
    const auto& row = GetParam();
    QMainWindow window;
    auto* edit = new QLineEdit;
    window.setCentralWidget(edit);
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    window.addAction(action);
    int fired = 0;
    QObject::connect(action, &QAction::triggered, [&] { ++fired; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    edit->setFocus();

    KeyDownRouter router;
    int decisions = 0;
    router.setHandler([&](const QKeyEvent& key) {
        // The modifier pressed first is a key-down of its own.
        if (key.key() != row.key)
            return false;
        ++decisions;
        return row.taken;
    });
    // Declared after the router it refers to, so it stops filtering before the router is
    // destroyed.
    RoutingFilter filter(router);
    // Sent to the window handle, not to the line edit, so that the key meets the shortcuts and the
    // platform window before any widget.
    QTest::keyClick(window.windowHandle(), row.key, row.modifiers);
    EXPECT_EQ(decisions, 1);
    EXPECT_EQ(fired, row.shortcutsFired);
    EXPECT_EQ(edit->text().size(), row.keysSeenByTheWidget);
}

// PassedShortcut expects 1 and 0 because the declined key fires the action, which keeps it from
// the line edit; PassedLetter has no shortcut to fire and types one character.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyDownRouterTest,
    ::testing::Values(RouteRow{"TakenShortcut", Qt::Key_S, Qt::ControlModifier, true, 0, 0},
                      RouteRow{"PassedShortcut", Qt::Key_S, Qt::ControlModifier, false, 1, 0},
                      RouteRow{"TakenLetter", Qt::Key_A, Qt::NoModifier, true, 0, 0},
                      RouteRow{"PassedLetter", Qt::Key_A, Qt::NoModifier, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDownRouter, APressWithoutAnOverrideIsDecidedAtThePlatformWindowOnly) {
    KeyDownRouter router;
    int decisions = 0;
    router.setHandler([&](const QKeyEvent&) {
        ++decisions;
        return true;
    });
    QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier);
    // The three calls share one event, so key, modifiers and time stamp match; only the second
    // press at the platform window counts as new, which makes two decisions.
    EXPECT_TRUE(router.consumes(&press, true));
    EXPECT_TRUE(router.consumes(&press, false)) << "the widget delivery of the same key-down";
    EXPECT_TRUE(router.consumes(&press, true)) << "a new key-down";
    EXPECT_EQ(decisions, 2);
    // A release is neither override nor press, so it passes without the handler being asked.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_B, Qt::NoModifier);
    EXPECT_FALSE(router.consumes(&release, true));
    EXPECT_EQ(decisions, 2);
}

}  // namespace
}  // namespace pelko::platform
