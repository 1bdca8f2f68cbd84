/*
 * Drives the overlay through setCurrentState and checks its label, spinner and button. Showing
 * takes effect within the call and is checked straight away, while hiding ends with a fade, so
 * those checks run the main loop until the overlay reports itself hidden. A table supplies the
 * states for the first test; the others cover sequences of calls.
 */
#include "helper/ui/StatusOverlay.h"

#include "helper/ui/ActivitySpinner.h"
#include "platform/testing/MainLoop.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

namespace pelko::helper {
namespace {

using State = StatusOverlay::OverlayState;

// One state and what the overlay must show for it; the name becomes part of the test's name.
struct OverlayRow {
    const char* name;
    State state;
    QString message;
    bool spinner;
    bool dismissButton;
};

class StatusOverlayTest : public ::testing::TestWithParam<OverlayRow> {
protected:
    // findChild returns null if no child has this name and type, so the names here must match
    // those set in the StatusOverlay constructor.
    QLabel* message() const { return m_overlay.findChild<QLabel*>("statusOverlayMessage"); }
    ActivitySpinner* spinner() const { return m_overlay.findChild<ActivitySpinner*>("statusOverlaySpinner"); }
    QPushButton* dismiss() const { return m_overlay.findChild<QPushButton*>("statusOverlayDismiss"); }
    bool hidden() const { return m_overlay.isHidden(); }

    StatusOverlay m_overlay;
};

TEST_P(StatusOverlayTest, ShowsTheStateThenHides) {
    const auto& row = GetParam();
    ASSERT_TRUE(hidden());
    m_overlay.setCurrentState(row.state);
    EXPECT_EQ(m_overlay.currentState(), row.state);
    EXPECT_FALSE(hidden());
    EXPECT_EQ(message()->text(), row.message);
    // isHidden() tells whether the child itself was hidden, whatever its parent's state.
    EXPECT_EQ(!spinner()->isHidden(), row.spinner);
    EXPECT_EQ(spinner()->isAnimating(), row.spinner);
    EXPECT_EQ(!dismiss()->isHidden(), row.dismissButton);

    m_overlay.setCurrentState(State::hidden());
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return hidden(); }));
    // The callback that hides the overlay stops the spinner straight afterwards, so no further
    // waiting is needed.
    EXPECT_FALSE(spinner()->isAnimating());
}

// There is no resuming kind: that row is an info with its own text, so it expects the button and
// no spinner. gtest accepts only letters, digits and underscores in the names.
INSTANTIATE_TEST_SUITE_P(
    States, StatusOverlayTest,
    ::testing::Values(OverlayRow{"Starting", State::starting(), "Starting...", true, false},
                      OverlayRow{"Suspending", State::suspending(), "Suspending...", true, false},
                      OverlayRow{"Resuming", State::info("Resuming..."), "Resuming...", false, true},
                      OverlayRow{"Error", State::error("The disk is gone."), "The disk is gone.", false,
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusOverlay, OKHidesTheOverlayButKeepsTheState) {
    StatusOverlay overlay;
    overlay.setCurrentState(State::info("Resuming..."));
    overlay.findChild<QPushButton*>("statusOverlayDismiss")->click();
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return overlay.isHidden(); }));
    EXPECT_EQ(overlay.currentState(), State::info("Resuming..."));

    // The later hidden state is harmless on the already hidden overlay.
    overlay.setCurrentState(State::hidden());
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return overlay.isHidden(); }));
}

TEST(StatusOverlay, AStateReplacesTheShownOneWithoutHidingFirst) {
    StatusOverlay overlay;
    overlay.setCurrentState(State::info("Resuming..."));
    overlay.setCurrentState(State::suspending());
    EXPECT_FALSE(overlay.isHidden());
    EXPECT_EQ(overlay.findChild<QLabel*>("statusOverlayMessage")->text(), "Suspending...");
    // The info state had shown the button, so this checks that show() takes down what the earlier
    // state put up.
    EXPECT_TRUE(overlay.findChild<QPushButton*>("statusOverlayDismiss")->isHidden());
    EXPECT_TRUE(overlay.findChild<ActivitySpinner*>("statusOverlaySpinner")->isAnimating());
}

TEST(StatusOverlay, AShowRightAfterAHideEndsHiddenWhenTheHideCompletes) {
    StatusOverlay overlay;
    overlay.setCurrentState(State::starting());
    overlay.setCurrentState(State::hidden());
    overlay.setCurrentState(State::suspending());
    EXPECT_FALSE(overlay.isHidden());
    EXPECT_TRUE(pelko::testing::runMainLoopUntil([&] { return overlay.isHidden(); }));
}

}  // namespace
}  // namespace pelko::helper
