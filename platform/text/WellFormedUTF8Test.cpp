// Well-formed UTF-8 as Unicode's table defines it: each edge of each row of the table, and the
// forms that only look like UTF-8 (overlong, surrogates, past U+10FFFF, cut short, stray bytes).
#include "platform/text/WellFormedUTF8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::platform {
namespace {

// Rows stand on both sides of each limit that the lead byte sets for the second byte. ED allows up
// to 9F, so ed 9f bf passes and ed a0 80, a surrogate, fails; F4 stops at 8F, E0 starts at A0 and
// F0 at 90.
TEST(WellFormedUTF8Test, FollowsUnicodesTableOfWellFormedSequences) {
    struct Row {
        const char* name;
        // A std::string keeps the zero byte of the second row, whose length of 3 is given for that
        // reason.
        std::string bytes;
        std::size_t prefix;  // the length of the well-formed start
    };
    // The mixed row adds up to 2 + 1 + 6 + 1 + 4 + 1 + 2 = 17 bytes, its spaces included.
    const std::vector<Row> rows = {
        {"empty", "", 0},
        {"ASCII with a zero byte", std::string("a\0b", 3), 3},
        {"DEL", "\x7f", 1},
        {"U+0080, the first of two bytes", "\xc2\x80", 2},
        {"U+07FF, the last of two bytes", "\xdf\xbf", 2},
        {"U+0800, the first of three bytes", "\xe0\xa0\x80", 3},
        {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", 3},
        {"U+E000, just above the surrogates", "\xee\x80\x80", 3},
        {"U+FFFF, the last of three bytes", "\xef\xbf\xbf", 3},
        {"U+10000, the first of four bytes", "\xf0\x90\x80\x80", 4},
        {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", 4},
        {"mixed text", "é 日本 \xf0\x9f\x98\x80 ok", 17},
        {"overlong NUL in two bytes", "\xc0\x80", 0},
        {"overlong U+007F in two bytes", "\xc1\xbf", 0},
        {"overlong U+07FF in three bytes", "\xe0\x9f\xbf", 0},
        {"overlong U+0000 in three bytes", "\xe0\x80\x80", 0},
        {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf", 0},
        {"overlong slash after text", "a/\xc0\xaf", 2},
        {"high surrogate U+D800", "\xed\xa0\x80", 0},
        {"low surrogate U+DFFF", "\xed\xbf\xbf", 0},
        {"a surrogate pair written as two characters", "\xed\xa0\xbd\xed\xb8\x80", 0},
        {"U+110000, past the last code point", "\xf4\x90\x80\x80", 0},
        {"lead F5, past the last code point", "\xf5\x80\x80\x80", 0},
        {"lead F8, a five-byte form", "\xf8\x88\x80\x80\x80", 0},
        {"lead FF", "\xff", 0},
        {"lead FE", "\xfe", 0},
        {"two-byte sequence cut at the end", "ok\xc3", 2},
        {"three-byte sequence cut at the end", "ok\xe2\x82", 2},
        {"four-byte sequence cut at the end", "ok\xf0\x9f\x98", 2},
        {"three-byte sequence cut by ASCII", "\xe2\x82\x61", 0},
        {"four-byte sequence cut by a lead byte", "\xf0\x9f\xc3\xa9", 0},
        {"stray continuation byte", "a\x80", 1},
        {"stray last continuation byte", "\xbf", 0},
        {"Latin-1 text", "caf\xe9", 3},
        {"a C1 control in Latin-1", "\x9b", 0},
    };
    for (const Row& row : rows) {
        // The name identifies a failing row, since many of the byte strings cannot be read when
        // printed.
        SCOPED_TRACE(row.name);
        // A character cut short counts for none of its bytes: "ok" followed by e2 82 gives 2, not
        // 4.
        EXPECT_EQ(wellFormedUTF8PrefixLength(row.bytes), row.prefix);
        // Empty text counts as well-formed, because its prefix of 0 is its whole size.
        EXPECT_EQ(isWellFormedUTF8(row.bytes), row.prefix == row.bytes.size());
        // The character at the first bad byte starts none; every character before it is whole.
        if (row.prefix < row.bytes.size()) {
            // The length function reads the byte at its index without checking the bound, so it is
            // asked only when a byte follows the prefix.
            EXPECT_EQ(wellFormedUTF8LengthAt(row.bytes, row.prefix), 0u);
        }
        // The loop header has no step, because each round moves on by the length of the character
        // it found.
        for (std::size_t i = 0; i < row.prefix;) {
            const std::size_t length = wellFormedUTF8LengthAt(row.bytes, i);
            // This must end the test and not merely record a failure: with a length of 0 the index
            // would stay where it is and the loop would never finish.
            ASSERT_GT(length, 0u);
            i += length;
        }
    }
}

}  // namespace
}  // namespace pelko::platform
