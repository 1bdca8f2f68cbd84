// Cuts of UTF-8 text: each place inside a character of two, three and four bytes steps back to
// its start, a place between characters stays, and bytes that are not UTF-8 never step before the
// text's start.
#include "platform/text/UTF8Boundary.h"

#include <gtest/gtest.h>

#include <string>

namespace pelko::platform {
namespace {

TEST(UTF8BoundaryTest, ACutStepsBackToTheStartOfTheCharacterItFallsIn) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t at;
        std::size_t boundary;
    };
    // "a", "é" (2 bytes), "日" (3), "😀" (4), "z": characters start at 0, 1, 3, 6 and 10.
    const std::string mixed = "a\u00e9\u65e5\U0001F600z";
    const Row rows[] = {
        {"the start", mixed, 0, 0},
        {"between characters", mixed, 3, 3},
        {"inside a character of two bytes", mixed, 2, 1},
        {"inside a character of three bytes, its last byte", mixed, 5, 3},
        {"inside a character of four bytes, its second byte", mixed, 7, 6},
        {"inside a character of four bytes, its last byte", mixed, 9, 6},
        {"the last character", mixed, 10, 10},
        {"the end", mixed, 11, 11},
        {"past the end", mixed, 40, 11},
        {"empty text", "", 3, 0},
        {"continuation bytes with nothing before them", "\x80\x80\x80", 2, 0},
        {"a stray byte that is not UTF-8 starts a character of its own", "a\xff\x80z", 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf8BoundaryAtOrBefore(row.text, row.at), row.boundary);
    }
}

}  // namespace
}  // namespace pelko::platform
