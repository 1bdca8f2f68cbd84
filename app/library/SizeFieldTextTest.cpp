/*
 * Runs both size readers over one table, so every text states its signed and its unsigned result
 * side by side.
 */
#include "app/library/SizeFieldText.h"

#include <gtest/gtest.h>

namespace pelko::app {
namespace {

struct SizeCase {
    const char* text;
    std::optional<std::int64_t> signedValue;
    std::optional<std::uint64_t> unsignedValue;
};

// The last three rows are the range edges: 2^63 - 1 fits both types, 2^63 only the unsigned one,
// and 2^64 neither. "-0" reads as unsigned because its value is zero, while "-2" does not.
const SizeCase sizeCases[] = {
    {"4", 4, 4u},
    {"+6", 6, 6u},
    {"-2", -2, std::nullopt},
    {"-0", 0, 0u},
    {"0", 0, 0u},
    {"", std::nullopt, std::nullopt},
    {"+", std::nullopt, std::nullopt},
    {" 4", std::nullopt, std::nullopt},
    {"4 ", std::nullopt, std::nullopt},
    {"4.0", std::nullopt, std::nullopt},
    {"1,024", std::nullopt, std::nullopt},
    {"eight", std::nullopt, std::nullopt},
    {"\xD9\xA4", std::nullopt, std::nullopt},  // an Arabic-Indic four
    {"9223372036854775807", INT64_MAX, 9223372036854775807u},
    {"9223372036854775808", std::nullopt, 9223372036854775808u},
    {"18446744073709551616", std::nullopt, std::nullopt},
};

TEST(SizeFieldTextTest, ReadsOnlyASignAndDecimalDigitsInRange) {
    for (const auto& c : sizeCases) {
        // Names the text in a failure message, since all the rows share the same two checks.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readSignedSize(QString::fromUtf8(c.text)), c.signedValue);
        EXPECT_EQ(readUnsignedSize(QString::fromUtf8(c.text)), c.unsignedValue);
    }
}

}  // namespace
}  // namespace pelko::app
