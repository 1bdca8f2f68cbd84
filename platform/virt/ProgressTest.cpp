// Progress counting and its observers.
#include "platform/virt/Progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelko::platform {
namespace {

// Checks Progress through its public calls: the fraction and its text for given counts, which
// changes reach an observer, and how an observation ends. Observers run inside the setter that
// changes the fraction, so each test can look at the result straight after the call, without
// waiting.
TEST(ProgressTest, FractionAndDescriptionFollowTheCounts) {
    struct Row {
        std::int64_t total;
        std::int64_t completed;
        double fraction;
        std::string description;
    };
    const std::vector<Row> rows = {
        {100, 0, 0.0, "0% completed"},      {100, 42, 0.42, "42% completed"},
        {3, 2, 2.0 / 3.0, "66% completed"}, {100, 100, 1.0, "100% completed"},
        {0, 0, 0.0, "0% completed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.completed) + " of " + std::to_string(row.total));
        Progress progress(row.total);
        progress.setCompletedUnitCount(row.completed);
        EXPECT_DOUBLE_EQ(progress.fractionCompleted(), row.fraction);
        EXPECT_EQ(progress.localizedDescription(), row.description);
    }
}

TEST(ProgressTest, ObserversHearOnlyChangesUntilInvalidated) {
    Progress progress(1);
    std::vector<double> heard;
    auto observation = progress.observeFractionCompleted([&](double fraction) { heard.push_back(fraction); });

    progress.setTotalUnitCount(10);  // 0 of 1 to 0 of 10: no change
    progress.setCompletedUnitCount(5);
    progress.setCompletedUnitCount(5);
    progress.setTotalUnitCount(20);
    observation->invalidate();
    progress.setCompletedUnitCount(20);
    // 5 of 10 gives 0.5, the repeated 5 gives nothing, and 5 of 20 gives 0.25. The final 20 of 20
    // would add 1.0, but the observation has ended by then.
    EXPECT_EQ(heard, (std::vector<double>{0.5, 0.25}));
}

TEST(ProgressTest, AnObserverMayEndItsOwnObservation) {
    Progress progress(4);
    std::unique_ptr<Progress::Observation> observation;
    int calls = 0;
    observation = progress.observeFractionCompleted([&](double) {
        ++calls;
        // Destroying the observation here locks the observers' mutex again on the thread that
        // already holds it, so the mutex must be recursive. The running callback is a copy, so
        // erasing the stored one does not destroy it mid-call.
        observation.reset();
    });
    progress.setCompletedUnitCount(1);
    progress.setCompletedUnitCount(2);
    EXPECT_EQ(calls, 1);
}

TEST(ProgressTest, ObservationOutlivingItsProgressIsHarmless) {
    std::unique_ptr<Progress::Observation> observation;
    {
        Progress progress(2);
        observation = progress.observeFractionCompleted([](double) {});
    }
    // The observation holds only a weak pointer, which has expired with the Progress, so there is
    // nothing to erase.
    observation->invalidate();
}

TEST(ProgressTest, CancelIsSticky) {
    Progress progress(2);
    EXPECT_FALSE(progress.isCancelled());
    progress.cancel();
    progress.setCompletedUnitCount(1);
    EXPECT_TRUE(progress.isCancelled());
}

}  // namespace
}  // namespace pelko::platform
