/*
 * Checks the fault plan from its text to the faults of a single request, and that malformed text
 * throws. The first test runs a table of plans, each parsed anew; the second goes through a list
 * of bad plans. A failure prints the plan it came from.
 */
#include "peers/feed/FaultPlan.h"

#include <gtest/gtest.h>

using namespace pelko::feed;

namespace {

struct PlanCase {
    const char* plan;
    std::uint64_t request;
    std::optional<int> status;
    std::optional<std::uint64_t> cutAfter;
    bool full;
    bool change = false;
};

// The "2-6" cases stand just outside and just inside both ends of the range, since both ends
// count. The two-rule plan shows that each rule keeps to its own requests.
const PlanCase kPlanCases[] = {
    {"", 1, {}, {}, false},
    {"status=500@2-6", 1, {}, {}, false},
    {"status=500@2-6", 2, 500, {}, false},
    {"status=500@2-6", 6, 500, {}, false},
    {"status=500@2-6", 7, {}, {}, false},
    {"status=404@3 cut=100@4-", 3, 404, {}, false},
    {"status=404@3 cut=100@4-", 90, {}, 100, false},
    {"full", 5, {}, {}, true},
    {"change@3", 3, {}, {}, false, true},
    {"change@3", 4, {}, {}, false, false},
};

TEST(FaultPlanTest, RulesApplyToTheirRequests) {
    for (const PlanCase& c : kPlanCases) {
        const Faults faults = FaultPlan::parse(c.plan).faultsFor(c.request);
        EXPECT_EQ(faults.status, c.status) << c.plan << " request " << c.request;
        EXPECT_EQ(faults.cutAfter, c.cutAfter) << c.plan << " request " << c.request;
        EXPECT_EQ(faults.full, c.full) << c.plan << " request " << c.request;
        EXPECT_EQ(faults.change, c.change) << c.plan << " request " << c.request;
    }
}

TEST(FaultPlanTest, MalformedRulesAreRefused) {
    for (const char* plan :
         {"cut", "full=3", "status=abc", "stall=5@0", "cut=1@5-2", "explode=1", "status=500@", "change=1"})
        EXPECT_THROW(FaultPlan::parse(plan), FaultPlanError) << plan;
}

}  // namespace
