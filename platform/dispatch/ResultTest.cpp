/*
 * Checks that captureResult keeps a returned value or a thrown error, for both value and void
 * blocks.
 */
#include "platform/dispatch/Result.h"

#include <gtest/gtest.h>

using pelko::platform::captureResult;
using pelko::platform::Result;

TEST(Result, CarriesAValueOrRethrowsItsError) {
    auto good = captureResult([] { return 5; });
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 5);
    EXPECT_EQ(good.error(), nullptr);

    // The return type is spelled out because a lambda that only throws would deduce void and test
    // the other specialization.
    auto bad = captureResult([]() -> int { throw std::runtime_error("disk is full"); });
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.errorMessage(), "disk is full");
    EXPECT_THROW(bad.value(), std::runtime_error);

    auto voidBad = captureResult([] { throw std::logic_error("nope"); });
    EXPECT_FALSE(voidBad.ok());
    EXPECT_EQ(voidBad.errorMessage(), "nope");
    EXPECT_TRUE(Result<void>::success().ok());
}
