/*
 * Checks that the writers and the parser agree on whole-second UTC dates. A table pins the exact
 * strings and reads them back, a list of near misses must come back empty, and the current time
 * must survive being written and read.
 */
#include "kit/bundle/ISO8601Date.h"

#include <gtest/gtest.h>

using namespace pelko::kit;
using namespace std::chrono;

TEST(ISO8601Date, WritesAndReadsWholeSecondsInUTC) {
    // The rows include a leap day's last second and both sides of the epoch, where rounding toward
    // zero would break the 1969 row.
    struct Case {
        Date date;
        std::string text, fixed;
    } cases[] = {
        {sys_days(2025y / 3 / 1) + 9h + 30min, "2025-03-01T09:30:00Z", "2025-03-01 09:30:00 +0000"},
        {sys_days(2024y / 2 / 29) + 23h + 59min + 59s, "2024-02-29T23:59:59Z", "2024-02-29 23:59:59 +0000"},
        {sys_days(1970y / 1 / 1) - 1s, "1969-12-31T23:59:59Z", "1969-12-31 23:59:59 +0000"},
        {sys_days(1970y / 1 / 1), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso8601Text(c.date), c.text);
        EXPECT_EQ(fixedDateText(c.date), c.fixed);
        EXPECT_EQ(parseISO8601Date(c.text), c.date) << c.text;
    }
}

// "+025" has the right length and separators, so only the digit check stops it.
TEST(ISO8601Date, RefusesEveryOtherForm) {
    for (const char* text :
         {"", "2025-03-01", "2025-03-01T09:30:00", "2025-03-01T09:30:00.000Z", "2025-03-01T09:30:00+00:00",
          "2025-03-01 09:30:00Z", "2025-3-01T09:30:00Z", "2025-02-29T09:30:00Z", "2025-13-01T09:30:00Z",
          "2025-03-01T24:00:00Z", "2025-03-01T09:60:00Z", "2025-03-01T09:30:60Z", "2025-03-01t09:30:00z",
          "+025-03-01T09:30:00Z", "2025-03-01T09:30:00Z "})
        EXPECT_FALSE(parseISO8601Date(text).has_value()) << text;
}

TEST(ISO8601Date, CurrentDateHasNoSubSecondPart) {
    const Date now = currentDate();
    EXPECT_EQ(parseISO8601Date(iso8601Text(now)), now);
}
