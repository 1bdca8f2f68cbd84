/*
 * Runs a signed 32-bit and an unsigned 64-bit reading over one table of texts, then checks the
 * edges of the signed 64-bit range and the reader of two hexadecimal digits.
 */
#include "platform/text/NumberText.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

// The same magnitude can pass with a minus and fail without: 2147483648 is one more than the
// largest int32, so only "-2147483648" is a value, returned as the type's minimum.
TEST(NumberTextTest, DecimalsAreStrictAndRangeChecked) {
    struct Row {
        const char* text;
        std::optional<std::int32_t> int32;
        // Empty for a minus before anything but zero, which an unsigned type cannot hold.
        std::optional<std::uint64_t> uint64;
    };
    const Row rows[] = {
        {"0", 0, 0},
        {"+42", 42, 42},
        {"-42", -42, std::nullopt},
        {"-0", 0, 0},
        {"007", 7, 7},
        {"2147483647", 2147483647, 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min(), std::nullopt},
        {"2147483648", std::nullopt, 2147483648u},
        {"-2147483649", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"١", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseDecimal<std::int32_t>(row.text), row.int32);
        EXPECT_EQ(parseDecimal<std::uint64_t>(row.text), row.uint64);
    }
    // The magnitude still fits the unsigned 64-bit number it is collected in, so the sign alone
    // decides between these two lines.
    EXPECT_EQ(parseDecimal<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parseDecimal<std::int64_t>("9223372036854775808"), std::nullopt);
}

TEST(NumberTextTest, HexBytesTakeEitherCase) {
    EXPECT_EQ(parseHexByte('0', '0'), 0);
    EXPECT_EQ(parseHexByte('f', 'F'), 255);
    // The first argument is the high digit: 10 * 16 + 9 = 0xA9.
    EXPECT_EQ(parseHexByte('A', '9'), 0xA9);
    EXPECT_EQ(parseHexByte('g', '0'), std::nullopt);
    EXPECT_EQ(parseHexByte('0', ' '), std::nullopt);
}

}  // namespace
}  // namespace pelko::platform
