// The scope's job is told apart from every other job the user's service manager ends, in whichever
// order the answer and the end come, and a long or a flooded result keeps nothing of its length.
#include "platform/virt/ScopeJob.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

constexpr const char* unit = "pelkovm-guest-abcdefghijklmnop.scope";
constexpr const char* job = "/org/freedesktop/systemd1/job/7";

TEST(ScopeJobTest, KeepsTheScopesOwnJobAlone) {
    // One step: an end (job, unit, result), or the answer naming `job` (where unit is null).
    struct Step {
        const char* job;
        const char* unit;
        std::string result;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::string> result;
    };
    const std::string long2MB(2u << 20, 'x');
    const Row rows[] = {
        {"answer, then end", {{job, nullptr, ""}, {job, unit, "done"}}, "done"},
        {"end before the answer", {{job, unit, "failed"}, {job, nullptr, ""}}, "failed"},
        {"no answer yet", {{job, unit, "done"}}, std::nullopt},
        {"another unit's end under the same job",
         {{job, nullptr, ""}, {job, "other.service", "done"}},
         std::nullopt},
        {"another job of the scope's unit after the answer",
         {{job, nullptr, ""}, {"/org/freedesktop/systemd1/job/8", unit, "done"}},
         std::nullopt},
        {"the scope's first end counts, not a later one",
         {{job, nullptr, ""}, {job, unit, "failed"}, {job, unit, "done"}},
         "failed"},
        {"a long result is cut",
         {{job, unit, long2MB}, {job, nullptr, ""}},
         long2MB.substr(0, ScopeJob::resultLength)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopeJob watched(unit);
        for (const Step& step : row.steps)
            if (step.unit)
                watched.ended(step.job, step.unit, step.result);
            else
                watched.answered(step.job);
        EXPECT_EQ(watched.result(), row.result);
    }
}

// A manager that ends many other jobs with long results meanwhile: none of them is the scope's,
// and the scope's own end, coming last, is still found.
TEST(ScopeJobTest, AFloodOfOtherJobsEndsLeavesTheScopesJobFound) {
    const std::string long2MB(2u << 20, 'x');
    ScopeJob watched(unit);
    for (int other = 0; other < 600; ++other) {
        const std::string otherJob = "/org/freedesktop/systemd1/job/" + std::to_string(1000 + other);
        watched.ended(otherJob, "other-" + std::to_string(other) + ".service", long2MB);
    }
    watched.answered(job);
    for (int other = 0; other < 600; ++other)
        watched.ended("/org/freedesktop/systemd1/job/" + std::to_string(2000 + other), unit, long2MB);
    EXPECT_EQ(watched.result(), std::nullopt);
    watched.ended(job, unit, "done");
    EXPECT_EQ(watched.result(), "done");
}

}  // namespace
}  // namespace pelko::platform
