// How one automation request is taken apart: its request line, header lines and body.
#include "helper/runtime/HostAPIRequest.h"

#include <gtest/gtest.h>

namespace pelko::helper {
namespace {

// Rows are compared as whole requests, so an extra header or an empty body where none is expected
// fails the row. An expected body of {} and one of std::nullopt both mean no body.
struct ParseRow {
    const char* name;
    std::string received;
    HostAPIRequest expected;
};

class HostAPIRequestParseTest : public ::testing::TestWithParam<ParseRow> {};

// Header names keep their case: X-A sent as 1 and then 2 ends as 2, while x-a stays a separate
// entry with 3. A separator with nothing after it gives no body rather than an empty one. Only the
// first separator splits, so later blank lines belong to the body.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostAPIRequestParseTest,
    ::testing::Values(
        ParseRow{"Full",
                 "POST /a?b=c HTTP/1.1\r\nHost: x\r\n\r\nbody",
                 {"POST", "/a?b=c", {{"Host", "x"}}, "body"}},
        ParseRow{"MethodAloneGivesTheRoot", "GET\r\n\r\n", {"GET", "/", {}, std::nullopt}},
        ParseRow{"EmptyRequestLine", "\r\nHost: x\r\n\r\n", {"", "/", {{"Host", "x"}}, std::nullopt}},
        ParseRow{"ValueKeepsLaterColons",
                 "GET / HTTP/1.1\r\nX-A: b: c\r\n\r\n",
                 {"GET", "/", {{"X-A", "b: c"}}, {}}},
        ParseRow{"EmptyValue", "GET / HTTP/1.1\r\nX-A:\r\n\r\n", {"GET", "/", {{"X-A", ""}}, std::nullopt}},
        ParseRow{"TrimmedOfSpacesAndTabs",
                 "GET / HTTP/1.1\r\n \tX-A \t:\t b \r\n\r\n",
                 {"GET", "/", {{"X-A", "b"}}, {}}},
        ParseRow{"LineWithoutColonSkipped",
                 "GET / HTTP/1.1\r\nnonsense\r\nX-B: 1\r\n\r\n",
                 {"GET", "/", {{"X-B", "1"}}, std::nullopt}},
        ParseRow{"LaterLineOfTheSameNameWins",
                 "GET / HTTP/1.1\r\nX-A: 1\r\nX-A: 2\r\nx-a: 3\r\n\r\n",
                 {"GET", "/", {{"X-A", "2"}, {"x-a", "3"}}, std::nullopt}},
        ParseRow{
            "NoSeparatorNoBody", "GET /health HTTP/1.1\r\nHost: x", {"GET", "/health", {{"Host", "x"}}, {}}},
        ParseRow{"BodyIsEverythingAfterTheFirstSeparator",
                 "PUT / HTTP/1.1\r\n\r\n\r\n\r\nz",
                 {"PUT", "/", {}, "\r\n\r\nz"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HostAPIRequestParseTest, Parses) {
    const auto& row = GetParam();
    const auto header = HostAPIRequest::headerText(row.received);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(header);
    EXPECT_EQ(HostAPIRequest::parse(*header, row.received), row.expected);
}

// The header text has no line end after its last line, so a length there must still be found. Text
// that is not wholly a number counts as 0, a negative number comes back as it is, and the later of
// two lines wins (1, then 2, gives 2). Unlike in parse, a space before the colon keeps the name
// from matching.
TEST(HostAPIRequestTest, ContentLengthLines) {
    const struct {
        const char* header;
        std::int64_t length;
    } rows[] = {
        {"Content-Length: 12", 12},   {"content-length:\t 12 ", 12},
        {"CONTENT-LENGTH: 7", 7},     {"Content-Length: abc", 0},
        {"Content-Length: 12abc", 0}, {"Content-Length: +3", 3},
        {"Content-Length: +-3", 0},   {"Content-Length: -5", -5},
        {"Content-Length : 4", 0},    {"Content-Length: 1\r\nContent-Length: 2", 2},
    };
    for (const auto& row : rows)
        EXPECT_EQ(HostAPIRequest::contentLength(std::string("POST / HTTP/1.1\r\n") + row.header), row.length)
            << row.header;
}

TEST(HostAPIRequestTest, NothingOrAHeaderThatIsNotUTF8HasNoHeaderText) {
    EXPECT_FALSE(HostAPIRequest::headerText(""));
    // The byte c3 opens a two-byte UTF-8 sequence, and the space after it cannot complete it.
    EXPECT_FALSE(HostAPIRequest::headerText("GET /\xc3 HTTP/1.1\r\n\r\n"));
    // The ff byte lies after the separator, so it does not spoil the header; the separator itself
    // is left out of the result.
    EXPECT_EQ(HostAPIRequest::headerText("GET /\xc3\xa9\r\n\r\n\xff"), "GET /\xc3\xa9");
}

}  // namespace
}  // namespace pelko::helper
