/*
 * Pins down how raw replies become a status, headers and a body, by feeding literal byte strings
 * to the parser and comparing whole results. Calls go through one helper that turns a decoding
 * error into an empty optional, so an expected failure and an expected value can share a table
 * column. The first test runs each reply through the three parsers for complete replies, the
 * second cuts built replies at each length short of the whole, and the third parses heads on their
 * own. The cut test takes its input from HTTPUtilities, so it also ties the response builder to
 * the parser.
 */
#include "kit/protocol/HTTPResponseParser.h"

#include "kit/protocol/HTTPUtilities.h"
#include "kit/protocol/PelkoClientError.h"

#include <gtest/gtest.h>

using pelko::kit::HTTPResponseParser;
using pelko::kit::HTTPStatus;
using pelko::kit::HTTPUtilities;
using pelko::kit::PelkoClientError;
using namespace std::string_literals;

namespace {

using Reply = HTTPResponseParser::Reply;
using ReplyWithHeaders = HTTPResponseParser::ReplyWithHeaders;
using Headers = std::map<std::string, std::string>;

// Converts to an empty optional of either result type, so it stands for a thrown decoding error.
// In the head rows it also fills the body field, where it means an absent body and not a failure.
constexpr auto failed = std::nullopt;

// The return type follows from the parser passed in, so one helper serves Reply and
// ReplyWithHeaders. Only PelkoClientError is caught; an exception of another type leaves the
// helper and fails the test.
template <typename Parse>
auto outcome(Parse parse, std::string_view reply) -> std::optional<decltype(parse(reply))> {
    try {
        return parse(reply);
    } catch (const PelkoClientError& error) {
        // EXPECT and not ASSERT, because ASSERT returns void and would not compile in a function
        // with a result. An error of another kind is recorded as a failure, and the caller still
        // gets an empty optional.
        EXPECT_EQ(error, PelkoClientError::decodingError());
        return std::nullopt;
    }
}

}  // namespace

// Each reply has three expected results because the parsers differ on purpose. For "HTTP/1.1 200
// OK\r\n\r\n" the text parser gives an empty body and the binary ones give none; for a body
// holding 0xff the text parser fails and the binary ones keep the bytes.
TEST(HTTPResponseParser, ThreeParsers) {
    struct Case {
        const char* name;
        // A std::string, so a row can hold NUL bytes. Such a literal needs the s suffix, as the
        // constructor from a plain literal stops at the first NUL.
        std::string reply;
        // Two layers of optional: an empty outer one means the parser threw, while Reply{404,
        // std::nullopt} means it succeeded and found no body.
        std::optional<Reply> parse;
        std::optional<Reply> parseBinary;
        // The headers are compared as a whole map, so an extra or missing one fails the row.
        // "X-Dup" and "x-dup" are separate keys here, although the length check accepts
        // "content-LENGTH" in any letter case.
        std::optional<ReplyWithHeaders> parseBinaryWithHeaders;
    } cases[] = {
        {"blank line ends the reply", "HTTP/1.1 200 OK\r\n\r\n", Reply{200, ""}, Reply{200, std::nullopt},
         ReplyWithHeaders{200, {}, std::nullopt}},
        {"no blank line at all", "HTTP/1.1 404 Not Found", Reply{404, std::nullopt}, Reply{404, std::nullopt},
         ReplyWithHeaders{404, {}, std::nullopt}},
        {"body with blank lines of its own",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\na\r\n\r\nb\r\n\r\n",
         Reply{200, "a\r\n\r\nb\r\n\r\n"}, Reply{200, "a\r\n\r\nb\r\n\r\n"},
         ReplyWithHeaders{200, {{"Content-Type", "text/plain"}}, "a\r\n\r\nb\r\n\r\n"}},
        {"status that is not a number", "HTTP/1.1 abc OK\r\n\r\n", failed, failed, failed},
        {"a single word", "HTTP/1.1\r\n\r\nbody", failed, failed, failed},
        {"empty reply", "", failed, failed, failed},
        {"two spaces before the status", "HTTP/1.1  200 OK\r\n\r\n", failed, failed, failed},
        {"status without reason phrase", "HTTP/1.1 204\r\n\r\n", Reply{204, ""}, Reply{204, std::nullopt},
         ReplyWithHeaders{204, {}, std::nullopt}},
        {"version and reason are not checked", "garbage 418 I'm a teapot\r\n\r\nx", Reply{418, "x"},
         Reply{418, "x"}, ReplyWithHeaders{418, {}, "x"}},
        {"signed statuses", "X +7 Y\r\n\r\n", Reply{7, ""}, Reply{7, std::nullopt},
         ReplyWithHeaders{7, {}, std::nullopt}},
        {"negative status", "X -1\r\n\r\n", Reply{-1, ""}, Reply{-1, std::nullopt},
         ReplyWithHeaders{-1, {}, std::nullopt}},
        {"lone sign", "X + Y\r\n\r\n", failed, failed, failed},
        {"two signs", "X +-1 Y\r\n\r\n", failed, failed, failed},
        {"trailing letter", "X 200a Y\r\n\r\n", failed, failed, failed},
        {"status past 64 bits", "X 9223372036854775808 Y\r\n\r\n", failed, failed, failed},
        {"largest 64-bit status", "X 9223372036854775807\r\n\r\n", Reply{9223372036854775807, ""},
         Reply{9223372036854775807, std::nullopt}, ReplyWithHeaders{9223372036854775807, {}, std::nullopt}},
        {"binary body", "HTTP/1.1 200 OK\r\nX-Clipboard-Type: public.png\r\n\r\n\x89PNG\xff\0"s, failed,
         Reply{200, "\x89PNG\xff\0"s},
         ReplyWithHeaders{200, {{"X-Clipboard-Type", "public.png"}}, "\x89PNG\xff\0"s}},
        {"head that is not UTF-8", "HTTP/1.1 200 \xff\r\n\r\nok", failed, failed, failed},
        {"UTF-8 head and body", "HTTP/1.1 200 Ça va\r\nX-Name: é\r\n\r\nñ", Reply{200, "ñ"}, Reply{200, "ñ"},
         ReplyWithHeaders{200, {{"X-Name", "é"}}, "ñ"}},
        {"header rules",
         "HTTP/1.1 200 OK\r\nX-Dup:first\r\nX-Dup: second\r\nX-Time: 12:30: noon\r\nno colon here\r\n"
         "x-dup:lower\r\n\t Spaced\t: \u00a0value\u3000 \r\nEmpty:\r\n:orphan\r\n\r\n",
         Reply{200, ""}, Reply{200, std::nullopt},
         ReplyWithHeaders{200,
                          {{"X-Dup", "second"},
                           {"X-Time", "12:30: noon"},
                           {"x-dup", "lower"},
                           {"Spaced", "value"},
                           {"Empty", ""},
                           {"", "orphan"}},
                          std::nullopt}},
        {"headers without a blank line", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2", Reply{200, std::nullopt},
         Reply{200, std::nullopt}, ReplyWithHeaders{200, {{"A", "1"}, {"B", "2"}}, std::nullopt}},
        {"carriage return is not trimmed", "HTTP/1.1 200 OK\r\nA: 1\r\r\n\r\n", Reply{200, ""},
         Reply{200, std::nullopt}, ReplyWithHeaders{200, {{"A", "1\r"}}, std::nullopt}},
        {"announced length matches", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", Reply{200, "abc"},
         Reply{200, "abc"}, ReplyWithHeaders{200, {{"Content-Length", "3"}}, "abc"}},
        {"more than announced is kept", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", Reply{200, "abc"},
         Reply{200, "abc"}, ReplyWithHeaders{200, {{"Content-Length", "1"}}, "abc"}},
        {"less than announced", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabc", failed, failed, failed},
        {"length name in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  4 \r\n\r\nabc", failed, failed,
         failed},
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
         failed, failed, failed},
        {"length without a blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2", failed, failed, failed},
        {"zero length without a body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", Reply{204, ""},
         Reply{204, std::nullopt}, ReplyWithHeaders{204, {{"Content-Length", "0"}}, std::nullopt}},
        {"length that is not a number says nothing", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nab",
         Reply{200, "ab"}, Reply{200, "ab"}, ReplyWithHeaders{200, {{"Content-Length", "-5"}}, "ab"}},
        {"any announced length too long fails",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nab", failed, failed, failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT lets the other two parsers run after a mismatch, so one run shows which of the
        // three disagree.
        EXPECT_EQ(outcome(HTTPResponseParser::parse, c.reply), c.parse);
        EXPECT_EQ(outcome(HTTPResponseParser::parseBinary, c.reply), c.parseBinary);
        EXPECT_EQ(outcome(HTTPResponseParser::parseBinaryWithHeaders, c.reply), c.parseBinaryWithHeaders);
    }
}

// A reply cut short anywhere after its announced length is known fails; a cut before that point
// leaves a head without a blank line, which is a status and no body, never a partial body.
TEST(HTTPResponseParser, ReplyCutAnywhereFailsCleanly) {
    // The first body holds two-byte characters, so some cuts fall inside a character. The second
    // starts with a blank line of its own and holds a NUL and bytes that are not UTF-8; its s
    // suffix keeps the NUL and what follows.
    const std::string replies[] = {
        HTTPUtilities::buildJSONResponse(R"({"apps":[{"name":"Ünïcode"}]})", HTTPStatus::ok),
        HTTPUtilities::buildResponse(HTTPStatus::ok, "application/octet-stream", "\r\n\r\n\x00\xff\x89"s),
    };
    for (const auto& full : replies) {
        // Index of the CR that ends the length line. The inner search finds the header first,
        // since the status line and other lines before it end in CR LF too.
        const auto lengthLineEnd = full.find("\r\n", full.find("Content-Length: "));
        // Stops one byte short of the full reply, which must succeed and is checked after the
        // loop.
        for (std::size_t size = 0; size < full.size(); ++size) {
            SCOPED_TRACE(size);
            // Views the bytes of full without copying, with an explicit size because the second
            // reply contains a NUL.
            const std::string_view cut(full.data(), size);
            const auto binary = outcome(HTTPResponseParser::parseBinaryWithHeaders, cut);
            const auto text = outcome(HTTPResponseParser::parse, cut);
            // Shorter cuts may fail or succeed. Ten bytes leave "HTTP/1.1 2", which is a valid
            // head with status 2, while nine bytes leave no status at all.
            if (size > lengthLineEnd) {
                EXPECT_EQ(binary, std::nullopt);
                EXPECT_EQ(text, std::nullopt);
            }
            if (binary) {
                // A cut that is accepted must report no body, so a caller cannot take part of a
                // body for the whole.
                EXPECT_EQ(binary->body, std::nullopt);
            }
            if (text) {
                EXPECT_EQ(text->body, std::nullopt);
            }
        }
        // Only the binary parser is asked, because the second reply's body is not UTF-8 and the
        // text parser would refuse it.
        EXPECT_TRUE(outcome(HTTPResponseParser::parseBinaryWithHeaders, full).has_value());
    }
}

// A head read before its body: the status and headers, whatever length it announces.
TEST(HTTPResponseParser, HeadAloneGivesStatusAndHeaders) {
    // The first row announces 99 bytes and supplies none, which the parsers for complete replies
    // would refuse. Its last header also shows that spaces are trimmed at both ends of a value
    // when no line break follows.
    const struct {
        std::string head;
        std::optional<ReplyWithHeaders> expected;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nX-Clipboard-Type:  public.png ",
         ReplyWithHeaders{200, Headers{{"Content-Length", "99"}, {"X-Clipboard-Type", "public.png"}},
                          failed}},
        {"HTTP/1.1 204 No Content", ReplyWithHeaders{204, {}, failed}},
        {"HTTP/1.1 OK\r\nContent-Length: 1", failed},
        {"HTTP/1.1 200 OK\r\nX-Name: \xff", failed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.head);
        EXPECT_EQ(outcome(HTTPResponseParser::parseHead, row.head), row.expected);
    }
}
