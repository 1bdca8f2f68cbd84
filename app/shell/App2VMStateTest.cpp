/*
 * Checks the reading of status texts and the predicates over the resulting states. One table feeds
 * a parameterized test with the RowStatus constants, texts that kit::VMListEntry writes itself,
 * and plain literals. Taking the library's texts from statusDescription() means that a change of
 * wording there fails here instead of quietly turning rows into stopped ones. A second test holds
 * the truth table of the predicates.
 */
#include "app/shell/App2VMState.h"

#include "app/shell/App2VM.h"
#include "kit/bundle/VMListEntry.h"

#include <gtest/gtest.h>

namespace pelko::app {
namespace {

struct StateRow {
    const char* name;
    QString status;
    App2VMState state;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of StateRow.
void PrintTo(const StateRow& row, std::ostream* out) {
    *out << row.name;
}

class App2VMStateTest : public ::testing::TestWithParam<StateRow> {};

TEST_P(App2VMStateTest, EveryTextARowCarriesReadsAsItsState) {
    EXPECT_EQ(app2VMStateOf(GetParam().status), GetParam().state);
}

// The process identifier and the managed flag are set separately, because either one alone and
// both together have to read as running outside when no holder state is given.
kit::VMListEntry entry(bool installed, std::optional<std::int32_t> pid, bool managed, bool suspended,
                       std::optional<kit::VMHolderState> holderState = std::nullopt) {
    return {.name = "Dev",
            .installed = installed,
            .runningPID = pid,
            .managedInProcess = managed,
            .isSuspended = suspended,
            .holderState = holderState};
}

QString libraryText(const kit::VMListEntry& listed) {
    return QString::fromStdString(listed.statusDescription());
}

// The lambda at the end makes each row's name part of the test's name, so the names must be unique
// and free of spaces and punctuation. In LibraryHelperSuspending both isSuspended and the holder
// state are set, and the holder state has to win: suspending, not suspended.
INSTANTIATE_TEST_SUITE_P(
    Texts, App2VMStateTest,
    ::testing::Values(
        StateRow{"SessionStarting", RowStatus::starting, App2VMState::starting},
        StateRow{"SessionRunning", RowStatus::running, App2VMState::running},
        StateRow{"SessionSuspending", RowStatus::suspending, App2VMState::suspending},
        StateRow{"SessionStopping", RowStatus::stopping, App2VMState::stopping},
        StateRow{"SessionError", RowStatus::error, App2VMState::error},
        StateRow{"Terminating", QStringLiteral("Terminating\u2026"), App2VMState::terminating},
        StateRow{"LibraryStopped", libraryText(entry(true, {}, false, false)), App2VMState::stopped},
        StateRow{"LibrarySuspended", libraryText(entry(true, {}, false, true)), App2VMState::suspended},
        StateRow{"LibraryNotInstalled", libraryText(entry(false, {}, false, false)),
                 App2VMState::notInstalled},
        StateRow{"LibraryRunningWithPID", libraryText(entry(true, 42, false, false)),
                 App2VMState::runningOutside},
        StateRow{"LibraryManaged", libraryText(entry(true, {}, true, false)), App2VMState::runningOutside},
        StateRow{"LibraryManagedWithPID", libraryText(entry(true, 42, true, false)),
                 App2VMState::runningOutside},
        // A helper not found again keeps reading as what it said it was doing.
        StateRow{"LibraryHelperStarting", libraryText(entry(true, 42, true, false, kit::VMHolderState::starting)),
                 App2VMState::starting},
        StateRow{"LibraryHelperRunning", libraryText(entry(true, 42, true, false, kit::VMHolderState::running)),
                 App2VMState::runningOutside},
        StateRow{"LibraryHelperSuspending",
                 libraryText(entry(true, 42, true, true, kit::VMHolderState::suspending)),
                 App2VMState::suspending},
        StateRow{"LibraryHelperStopping",
                 libraryText(entry(true, 42, true, false, kit::VMHolderState::stopping)), App2VMState::stopping},
        // Texts no row carries say nothing: they are not read by a word inside them.
        StateRow{"Idle", QStringLiteral("Idle"), App2VMState::stopped},
        StateRow{"ThreeDots", QStringLiteral("Stopping..."), App2VMState::stopped},
        StateRow{"LowerCase", QStringLiteral("running"), App2VMState::stopped}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(App2VMState, RunningAndBusyCountAnotherProcesssVMAndLiveSessionsOnlyThisApplications) {
    struct Row {
        App2VMState state;
        bool running, busy, liveSession;
    };
    // The columns are running, busy and live session. Suspending, for example, has a live session
    // but does not count as busy. A new state needs its row added by hand, as nothing checks that
    // the table is complete.
    const Row rows[] = {
        {App2VMState::stopped, false, false, false},    {App2VMState::notInstalled, false, false, false},
        {App2VMState::suspended, false, false, false},  {App2VMState::error, false, false, false},
        {App2VMState::starting, false, true, true},     {App2VMState::running, true, true, true},
        {App2VMState::suspending, false, false, true},  {App2VMState::stopping, false, true, true},
        {App2VMState::terminating, false, false, true}, {App2VMState::runningOutside, true, true, false},
    };
    for (const Row& row : rows) {
        // Tells by number which state failed, since the expectations read the same for each row.
        SCOPED_TRACE(int(row.state));
        EXPECT_EQ(isRunning(row.state), row.running);
        EXPECT_EQ(isBusy(row.state), row.busy);
        EXPECT_EQ(hasLiveSession(row.state), row.liveSession);
    }
}

}  // namespace
}  // namespace pelko::app
