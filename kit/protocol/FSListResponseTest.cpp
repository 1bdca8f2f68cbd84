/*
 * Pins how directory listings travel as JSON, first single entries and then whole listings. Each
 * row holds an input and the text expected after a round trip, with nullptr for input that must be
 * refused. A last test decodes one entry and looks at its members directly, because the tables
 * show a size only through the text it is written back as.
 */
#include "kit/protocol/FSListResponse.h"

#include "kit/protocol/WireCodingTestSupport.h"

using namespace pelko::kit;
using pelko::kit::testing::expectWireRows;

TEST(FSListResponse, DecodesAndEncodesByItsTable) {
    // Sizes cover the full signed 64-bit range: 9223372036854775807 comes back intact, while
    // 9223372036854775808, one more, is refused instead of wrapping to a negative number. Times
    // are doubles, so 1 is written as 1.0. The bytes form of a name must hold that one key and
    // nothing else, and 0 does not pass for a false isDir.
    expectWireRows<FSEntry>({
        {R"({"name":"a.txt","isDir":false,"size":12,"modified":1700000000.25})",
         R"({"name":"a.txt","isDir":false,"size":12,"modified":1700000000.25})"},
        // 2^53 + 1 survives only when read as an integer, not through a double.
        {R"({"name":"big","isDir":false,"size":9007199254740993,"modified":0.5})",
         R"({"name":"big","isDir":false,"size":9007199254740993,"modified":0.5})"},
        {R"({"name":"max","isDir":false,"size":9223372036854775807,"modified":1})",
         R"({"name":"max","isDir":false,"size":9223372036854775807,"modified":1.0})"},
        {R"({"name":"min","isDir":false,"size":-9223372036854775808,"modified":1})",
         R"({"name":"min","isDir":false,"size":-9223372036854775808,"modified":1.0})"},
        {R"({"name":"d","isDir":true,"size":0,"modified":1700000000})",
         R"({"name":"d","isDir":true,"size":0,"modified":1700000000.0})"},
        {R"({"name":"over","isDir":false,"size":9223372036854775808,"modified":1})", nullptr},
        {R"({"name":"frac","isDir":false,"size":1.5,"modified":1})", nullptr},
        {R"({"name":"d","isDir":0,"size":0,"modified":1})", nullptr},
        {R"({"name":"d","isDir":true,"size":0,"modified":"1"})", nullptr},
        {R"({"name":"d","isDir":true,"size":0,"modified":true})", nullptr},
        {R"({"name":"d","isDir":true,"size":0})", nullptr},
        // A name that is not UTF-8 goes as its bytes; one that is goes as text, however it came.
        {R"({"name":{"bytes":"Y2Fm6S50eHQ="},"isDir":false,"size":1,"modified":1})",
         R"({"name":{"bytes":"Y2Fm6S50eHQ="},"isDir":false,"size":1,"modified":1.0})"},
        {R"({"name":{"bytes":"YS50eHQ="},"isDir":false,"size":1,"modified":1})",
         R"({"name":"a.txt","isDir":false,"size":1,"modified":1.0})"},
        {R"({"name":{"bytes":"not base64!"},"isDir":false,"size":1,"modified":1})", nullptr},
        {R"({"name":{"bytes":"YQBi"},"isDir":false,"size":1,"modified":1})", nullptr},
        {R"({"name":{"bytes":"YQ==","more":1},"isDir":false,"size":1,"modified":1})", nullptr},
        {R"({"name":7,"isDir":false,"size":1,"modified":1})", nullptr},
        {R"({"name":null,"isDir":false,"size":1,"modified":1})", nullptr},
    });
    // The unknown key "parent" is dropped, and the path takes the same bytes form as a name. One
    // entry with a null time fails the whole listing, and null entries are not read as an empty
    // list.
    expectWireRows<FSListResponse>({
        {R"({"path":"/Users/me","entries":[],"parent":"/Users"})", R"({"path":"/Users/me","entries":[]})"},
        {R"({"path":"/","entries":[{"name":"a","isDir":true,"size":0,"modified":2.5}]})",
         R"({"path":"/","entries":[{"name":"a","isDir":true,"size":0,"modified":2.5}]})"},
        {R"({"path":{"bytes":"L2NhZuk="},"entries":[]})", R"({"path":{"bytes":"L2NhZuk="},"entries":[]})"},
        {R"({"entries":[]})", nullptr},
        {R"({"path":"/","entries":[{"name":"a","isDir":true,"size":0,"modified":null}]})", nullptr},
        {R"({"path":"/","entries":null})", nullptr},
    });
}

TEST(FSListResponse, KeepsSizesExactly) {
    const auto entry = WireCoding::decodeBody<FSEntry>(
        R"({"name":"big","isDir":false,"size":9007199254740993,"modified":3})");
    // Through a double this would come out as 9007199254740992.
    EXPECT_EQ(entry.size, 9007199254740993);
    EXPECT_EQ(entry.modified, 3.0);
}
