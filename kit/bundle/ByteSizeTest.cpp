/*
 * Runs parseBytes over two tables, one of accepted sizes with their byte counts and one of refused
 * sizes with the exact message. The messages show which way a text went: a bare number that fails
 * to parse ends as unrecognized, a bad number before a known suffix as unparsable, and a product
 * beyond 64 bits as too large. Both tables include values right at the 64-bit limit.
 */
#include "kit/bundle/ByteSize.h"

#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>

using namespace pelko::kit;

TEST(ByteSize, ParsesNumbersAndSuffixes) {
    struct Case {
        const char* text;
        // `unit` is passed as defaultUnit and matters for bare numbers only: 512 with 1048576
        // gives 536870912.
        std::uint64_t unit, expected;
    } cases[] = {
        {"65536", 1, 65536},
        {"64G", 1, 68719476736ULL},
        {"64gb", 1, 68719476736ULL},
        {"8192M", 1, 8589934592ULL},
        {"1t", 1, 1099511627776ULL},
        {"2TB", 1, 2199023255552ULL},
        {"+2k", 1, 2048},
        {"3KB", 1, 3072},
        {"0", 1, 0},
        {"-0", 1, 0},
        {"-000g", 1, 0},
        {"512", 1048576, 536870912ULL},
        {"18446744073709551615", 1, UINT64_MAX},
        {"16777215t", 1, 16777215ULL << 40},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseBytes(c.text, c.unit), c.expected) << c.text;
}

TEST(ByteSize, RefusesWithTheCallersText) {
    // Starts with the quote that closes the caller's text. The row for the empty text already has
    // both quotes in its literal, so it appends this from the second character on.
    const std::string unrecognized = "'. Use values like 64G, 8192M, or 65536.";
    struct Case {
        const char* text;
        std::uint64_t unit;
        std::string message;
    } cases[] = {
        {"k", 1, "Could not parse size from 'k'."},
        {"", 1, "Unrecognized size ''" + std::string(unrecognized.substr(1))},
        {"12x", 1, "Unrecognized size '12x" + unrecognized},
        {"1.5G", 1, "Could not parse size from '1.5G'."},
        {"64 G", 1, "Could not parse size from '64 G'."},
        {"512B", 1, "Unrecognized size '512B" + unrecognized},
        {"-1", 1, "Unrecognized size '-1" + unrecognized},
        {"+", 1, "Unrecognized size '+" + unrecognized},
        {"18446744073709551616", 1, "Unrecognized size '18446744073709551616" + unrecognized},
        {"18446744073709551616K", 1, "Could not parse size from '18446744073709551616K'."},
        {"16777216T", 1, "Size '16777216T' is too large: it exceeds 18446744073709551615 bytes."},
        {"18446744073709551615", 2,
         "Size '18446744073709551615' is too large: it exceeds 18446744073709551615 bytes."},
    };
    for (const auto& c : cases) {
        try {
            parseBytes(c.text, c.unit);
            // Reached only when parseBytes returns, so a wrongly accepted text is reported and the
            // remaining rows still run.
            ADD_FAILURE() << c.text << " parsed";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
}
