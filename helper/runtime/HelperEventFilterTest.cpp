/*
 * Feeds hand-made Qt events straight into the filter, with no application or window, and checks
 * both its answer and the callbacks it fired. A table of key rows covers the quit and hide chords
 * under different capture settings. Two further tests install popover handlers and check that keys
 * can be swallowed while mouse presses go on. Each call leaves toPlatformWindow at its default of
 * true, so it stands for the first delivery.
 */
#include "helper/runtime/HelperEventFilter.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>

namespace pelko::helper {
namespace {

// One key press with its capture settings, followed by the expected answer and the number of times
// each callback must fire.
struct KeyRow {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool captureQuit;
    bool captureHide;
    bool consumed;
    int terminations;
    int hides;
};

class HelperEventFilterKeyTest : public ::testing::TestWithParam<KeyRow> {};

TEST_P(HelperEventFilterKeyTest, TakesOnlyTheExactCommandChord) {
    const auto& row = GetParam();
    int terminations = 0, hides = 0;
    HelperEventFilter filter([&] { ++terminations; }, [&] { ++hides; });
    filter.setCaptureQuitEnabled(row.captureQuit);
    filter.setCaptureHideEnabled(row.captureHide);
    QKeyEvent event(QEvent::KeyPress, row.key, row.modifiers);
    EXPECT_EQ(filter.consumes(&event), row.consumed);
    EXPECT_EQ(terminations, row.terminations);
    EXPECT_EQ(hides, row.hides);
}

const auto ctrl = Qt::KeyboardModifiers(Qt::ControlModifier);

// The not-captured rows switch the other capture on, so a mix-up of the two flags would show.
// QuitNotCaptured, for example, sends Ctrl+Q with only hide captured and expects false, 0 and 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, HelperEventFilterKeyTest,
    ::testing::Values(KeyRow{"QuitCaptured", Qt::Key_Q, ctrl, true, false, true, 1, 0},
                      KeyRow{"QuitNotCaptured", Qt::Key_Q, ctrl, false, true, false, 0, 0},
                      KeyRow{"ShiftQuitNeverTaken", Qt::Key_Q, ctrl | Qt::ShiftModifier, true, true, false, 0,
                             0},
                      KeyRow{"AltQuitNeverTaken", Qt::Key_Q, ctrl | Qt::AltModifier, true, true, false, 0, 0},
                      KeyRow{"PlainQ", Qt::Key_Q, Qt::NoModifier, true, true, false, 0, 0},
                      KeyRow{"HideCaptured", Qt::Key_H, ctrl, false, true, true, 0, 1},
                      KeyRow{"HideNotCaptured", Qt::Key_H, ctrl, true, false, false, 0, 0},
                      KeyRow{"OtherChord", Qt::Key_W, ctrl, true, true, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HelperEventFilter, PopoversSeeKeysFirstAndMayKeepThem) {
    int terminations = 0;
    HelperEventFilter filter([&] { ++terminations; }, [] {});
    filter.setCaptureQuitEnabled(true);
    std::vector<int> seen;
    bool swallow = true;
    filter.setPopoverKeyHandler([&](const QKeyEvent& event) {
        seen.push_back(event.key());
        return swallow;
    });
    QKeyEvent quit(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier);
    // Consumed by the popover handler, not by quit capture: terminations stays 0 although capture
    // is on.
    EXPECT_TRUE(filter.consumes(&quit));
    EXPECT_EQ(terminations, 0);

    // Now the handler sees the key and lets it go, so the same event reaches the chord check and
    // terminations becomes 1.
    swallow = false;
    EXPECT_TRUE(filter.consumes(&quit));
    EXPECT_EQ(terminations, 1);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_FALSE(filter.consumes(&escape));
    EXPECT_EQ(seen, (std::vector<int>{Qt::Key_Q, Qt::Key_Q, Qt::Key_Escape}));

    // The handler would let this event pass, so the false alone proves little; the count staying
    // at 3 shows that releases are not offered to it.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(filter.consumes(&release));
    EXPECT_EQ(seen.size(), 3u);
}

TEST(HelperEventFilter, MouseDownsReachPopoversAndGoOnRegardless) {
    HelperEventFilter filter([] {}, [] {});
    std::vector<Qt::MouseButton> seen;
    filter.setPopoverMouseHandler([&](QMouseEvent* event) { seen.push_back(event->button()); });
    // All three presses must return false, but the middle button is missing from the expected list
    // because only left and right are reported.
    for (auto button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), button, button,
                          Qt::NoModifier);
        EXPECT_FALSE(filter.consumes(&press));
    }
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    EXPECT_FALSE(filter.consumes(&release));
    EXPECT_EQ(seen, (std::vector<Qt::MouseButton>{Qt::LeftButton, Qt::RightButton}));
}

}  // namespace
}  // namespace pelko::helper
