/*
 * Pins down how the install state advances, which presentation the toolbar rule picks, and how
 * presentations compare. Two tables cross both install states with the connecting, connected and
 * notFound statuses, and a trace names the failing row.
 */
#include "kit/protocol/PelkoToolsToolbarPolicy.h"

#include <gtest/gtest.h>

using pelko::kit::GuestToolsStatus;
using pelko::kit::PelkoToolsInstallState;
using pelko::kit::PelkoToolsToolbarPolicy;
using pelko::kit::PelkoToolsToolbarPresentation;

namespace {
using State = PelkoToolsInstallState;
using Status = GuestToolsStatus;
}  // namespace

// Of the six rows just one changes the state: notInstalled with connected. The last three show
// that a confirmed install survives connecting and notFound.
TEST(PelkoToolsInstallState, OnlyAConnectedAgentConfirmsTheInstall) {
    struct Case {
        State before;
        Status healthStatus;
        State after;
    } cases[] = {
        {State::notInstalled, Status::connecting, State::notInstalled},
        {State::notInstalled, Status::connected, State::installedConfirmed},
        {State::notInstalled, Status::notFound, State::notInstalled},
        {State::installedConfirmed, Status::connecting, State::installedConfirmed},
        {State::installedConfirmed, Status::connected, State::installedConfirmed},
        {State::installedConfirmed, Status::notFound, State::installedConfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(State::Case(c.before)) << " " << int(c.healthStatus));
        // record() changes the object it is called on, so each row works on a copy of its starting
        // state.
        State state = c.before;
        state.record(c.healthStatus);
        EXPECT_EQ(state, c.after);
    }
}

// In the second row the agent is connected and the invitation still appears, because
// presentation() does not call record() itself. A caller has to record the status first for the
// live one to show.
TEST(PelkoToolsToolbarPolicy, Presentation) {
    using Presentation = PelkoToolsToolbarPresentation;
    struct Case {
        State installState;
        Status healthStatus;
        Presentation expected;
    } cases[] = {
        {State::notInstalled, Status::connecting, Presentation::installCallToAction()},
        {State::notInstalled, Status::connected, Presentation::installCallToAction()},
        {State::notInstalled, Status::notFound, Presentation::installCallToAction()},
        {State::installedConfirmed, Status::connecting, Presentation::liveStatus(Status::connecting)},
        {State::installedConfirmed, Status::connected, Presentation::liveStatus(Status::connected)},
        {State::installedConfirmed, Status::notFound, Presentation::liveStatus(Status::notFound)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(State::Case(c.installState)) << " " << int(c.healthStatus));
        EXPECT_EQ(PelkoToolsToolbarPolicy::presentation(c.installState, c.healthStatus), c.expected);
    }
}

TEST(PelkoToolsToolbarPresentation, Equality) {
    using Presentation = PelkoToolsToolbarPresentation;
    EXPECT_EQ(Presentation::installCallToAction(), Presentation::installCallToAction());
    EXPECT_NE(Presentation::liveStatus(Status::connected), Presentation::liveStatus(Status::notFound));
    // Holds because the invitation stores no status, so it differs from a live status of whatever
    // value.
    EXPECT_NE(Presentation::liveStatus(Status::connecting), Presentation::installCallToAction());
    EXPECT_TRUE(Presentation::installCallToAction().isInstallCallToAction());
    // status() is an optional; comparing it with a plain value also fails when it is empty.
    EXPECT_EQ(Presentation::liveStatus(Status::notFound).status(), Status::notFound);
}
