/*
 * Lowers this process's own soft limit, checks that the call lifts it again and that a repeated
 * call still succeeds, then puts the original back for tests that run later in the process.
 */
#include "platform/files/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace pelko::platform {
namespace {

TEST(DescriptorLimitTest, TheSoftLimitRisesToTheHardOne) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 2)
        GTEST_SKIP() << "The hard limit leaves no room to lower the soft one.";
    rlimit lowered = original;
    // With a hard limit of 4,096 this gives 2,048, so there is a gap to close even where both
    // limits started equal.
    lowered.rlim_cur = original.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_TRUE(raiseDescriptorLimitToMaximum());
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, original.rlim_max);
    EXPECT_TRUE(raiseDescriptorLimitToMaximum()) << "already at the maximum";
    ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace pelko::platform
