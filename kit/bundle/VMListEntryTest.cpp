/*
 * Checks the status text of a library row and the copy made with another managed flag. The entries
 * are built in memory from plain values, so no bundle, lock or live process is involved and the
 * process identifiers are mere numbers.
 */
#include "kit/bundle/VMListEntry.h"

#include <gtest/gtest.h>

using pelko::kit::VMListEntry;

// Several rows meet more than one rule, which is what pins the order: process 77 holds a VM that
// is suspended and not installed, yet the text is "Running (PID 77)".
TEST(VMListEntry, StatusDescriptionTakesTheFirstRuleThatHolds) {
    using pelko::kit::VMHolderState;
    struct Case {
        bool managed;
        std::optional<std::int32_t> pid;
        bool installed, suspended;
        const char* expected;
        // Defaults to no state, which must read the same as a holder that says it is running.
        std::optional<VMHolderState> holderState = std::nullopt;
    } cases[] = {
        {true, 4242, false, true, "Running (managed by app, PID 4242)"},
        // What the helper says it does, as its row and its title say it.
        {true, 4242, true, false, "Running (managed by app, PID 4242)", VMHolderState::running},
        {true, 4242, true, false, "Starting\u2026 (managed by app, PID 4242)", VMHolderState::starting},
        {true, 4242, true, true, "Suspending\u2026 (managed by app, PID 4242)", VMHolderState::suspending},
        {true, 4242, true, false, "Stopping\u2026 (managed by app, PID 4242)", VMHolderState::stopping},
        {true, std::nullopt, false, false, "Running (managed by app)"},
        {false, 77, false, true, "Running (PID 77)"},
        {false, std::nullopt, false, true, "Not Installed"},
        {false, std::nullopt, true, true, "Suspended"},
        {false, std::nullopt, true, false, "Stopped"},
    };
    for (const auto& c : cases) {
        const VMListEntry entry{.name = "Dev",
                                .bundleURL = "/VMs/Dev.PelkoVM",
                                .installed = c.installed,
                                .runningPID = c.pid,
                                .managedInProcess = c.managed,
                                .isSuspended = c.suspended,
                                .holderState = c.holderState};
        EXPECT_EQ(entry.statusDescription(), c.expected);
        // Must agree with the text: a row is running exactly when its text comes from one of the
        // rules for a held VM.
        EXPECT_EQ(entry.isRunning(), c.managed || c.pid.has_value()) << c.expected;
    }
}

TEST(VMListEntry, WithManagedInProcessChangesOnlyThatField) {
    const VMListEntry entry{.name = "Dev", .bundleURL = "/VMs/Dev.PelkoVM", .installed = true, .cpuCount = 4};
    const VMListEntry managed = entry.withManagedInProcess(true);
    EXPECT_TRUE(managed.managedInProcess);
    EXPECT_FALSE(entry.managedInProcess);
    // Compares every field through the defaulted operator, so setting the flag and clearing it
    // again must leave no other trace.
    EXPECT_EQ(managed.withManagedInProcess(false), entry);
}
