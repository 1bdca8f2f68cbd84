/*
 * Checks the six state texts in both directions, and that texts close to them give no state.
 */
#include "helper/runtime/HelperState.h"

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

TEST(HelperState, RawValuesRoundTrip) {
    using State = HelperState;
    const std::pair<State, const char*> rows[] = {
        {State::starting, "starting"},     {State::running, "running"}, {State::stopping, "stopping"},
        {State::suspending, "suspending"}, {State::stopped, "stopped"}, {State::failed, "failed"}};
    for (const auto& [state, text] : rows) {
        EXPECT_EQ(rawValue(state), text);
        EXPECT_EQ(helperStateFromRawValue(text), state);
    }
    // Matching is exact: letter case and a trailing space count, and empty text is no state
    // either.
    for (const char* text : {"", "Running", "paused", "running "})
        EXPECT_EQ(helperStateFromRawValue(text), std::nullopt) << text;
}

}  // namespace
}  // namespace pelko::helper
