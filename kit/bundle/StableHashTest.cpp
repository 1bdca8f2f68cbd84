#include "kit/bundle/StableHash.h"

#include <gtest/gtest.h>

using pelko::kit::stableHash;

TEST(StableHash, IsDjb2InDecimalWithSixtyFourBitWrapAround) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "5381"},
        {"abc", "193485963"},
        // long enough to wrap many times; value computed independently with Python
        {"/Users/someone/VMs/Sonoma Dev.PelkoVM", "2123099272478984535"},
        {"caf\xC3\xA9", "210708559483"},  // UTF-8 bytes, not code points
    };
    for (const auto& c : cases)
        EXPECT_EQ(stableHash(c.text), c.expected) << c.text;
}
