// When the bytes of a connection make a whole request, what is kept of them, and the bounds on
// the header block and the announced body.
#include "helper/runtime/HostAPIRequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelko::helper {
namespace {

using State = HostAPIRequestReader::State;

// Feeds HostAPIRequestReader requests cut into pieces and checks the state it ends in and the
// bytes it keeps. Each table row becomes one test with a reader of its own, so rows share nothing
// but the constant bigHeader. The rows cover separators split across reads, odd lengths and both
// sides of each size bound; a separate test sends a long header one byte at a time.
struct ReaderRow {
    const char* name;
    std::vector<std::string> pieces;
    State state;
    // What the reader keeps; the pieces joined when empty.
    std::string kept;
};

class HostAPIRequestReaderTest : public ::testing::TestWithParam<ReaderRow> {};

// 16 bytes of request line, 5 of "X-A: " and 65536 of value make 65557 bytes, past the bound and
// without a separator. Rows cut it to the size they need.
const std::string bigHeader =
    "GET / HTTP/1.1\r\nX-A: " + std::string(HostAPIRequestReader::maxHeaderBytes, 'a');

// The bounds are tried on both sides. A header of exactly 65536 bytes plus its separator is
// complete, while 65530 bytes and ten more before the separator are too many. A length of
// 268435456 is 256 MiB, the largest accepted, so the reader waits for the body; one more is
// refused. On that refusal the head is not cut back, which is why "abc" stays in the kept bytes of
// the row with the largest length.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostAPIRequestReaderTest,
    ::testing::Values(
        ReaderRow{"NoSeparatorYet", {"GET / HTTP/1.1\r\n"}, State::reading, ""},
        ReaderRow{"NoLength", {"GET / HTTP/1.1\r\n\r\n"}, State::complete, ""},
        ReaderRow{"SeparatorSplitAcrossReads", {"GET / HTTP/1.1\r\n\r", "\n"}, State::complete, ""},
        ReaderRow{"SeparatorSplitThreeWays", {"GET / HTTP/1.1\r", "\n\r", "\n"}, State::complete, ""},
        ReaderRow{"BodyShort", {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab"}, State::reading, ""},
        ReaderRow{"BodyThere", {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}, State::complete, ""},
        ReaderRow{"BodyInLaterReads",
                  {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "a", "bc"},
                  State::complete,
                  ""},
        ReaderRow{"BodyCutAtItsLength",
                  {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", "ghi"},
                  State::complete,
                  "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        ReaderRow{"Negative",
                  {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nx"},
                  State::complete,
                  "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
        ReaderRow{"LengthBeyondTheIntegersIsZero",
                  {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
                  State::complete,
                  ""},
        ReaderRow{"HeaderNotUTF8WaitsForTheClientKeepingNothingMore",
                  {"GET /\xff HTTP/1.1\r\n\r\n", "more"},
                  State::reading,
                  "GET /\xff HTTP/1.1\r\n\r\n"},
        ReaderRow{"LargestBodyIsRead",
                  {"POST / HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n"},
                  State::reading,
                  ""},
        ReaderRow{"LargerBodyIsRefused",
                  {"POST / HTTP/1.1\r\nContent-Length: 268435457\r\n\r\n"},
                  State::bodyTooLarge,
                  ""},
        ReaderRow{"LargestLengthIsRefused",
                  {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\nabc"},
                  State::bodyTooLarge,
                  "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\nabc"},
        ReaderRow{"HeaderWithoutEndPastTheBoundIsRefused",
                  {bigHeader},
                  State::headerTooLarge,
                  bigHeader.substr(0, HostAPIRequestReader::maxHeaderBytes + 4)},
        ReaderRow{"HeaderEndingPastTheBoundIsRefused",
                  {bigHeader.substr(0, 65530), "aaaaaaaaaa\r\n\r\n"},
                  State::headerTooLarge,
                  ""},
        ReaderRow{"HeaderEndingAtTheBoundIsRead",
                  {bigHeader.substr(0, HostAPIRequestReader::maxHeaderBytes), "\r\n\r\n"},
                  State::complete,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HostAPIRequestReaderTest, StateAndBytesKept) {
    const auto& row = GetParam();
    HostAPIRequestReader reader;
    std::string all;
    for (const auto& piece : row.pieces) {
        // Pieces go on being appended after the reader has reached its end, as "ghi" is in
        // BodyCutAtItsLength, so the rows also check that late bytes change nothing.
        reader.append(piece);
        all += piece;
    }
    EXPECT_EQ(reader.state(), row.state);
    // A header refused for its size is cut at 65540 bytes, so the joined pieces would not match
    // (65544 in HeaderEndingPastTheBoundIsRefused). Such a row is compared only when it names the
    // kept bytes itself.
    if (row.state != State::headerTooLarge || !row.kept.empty()) {
        // The reader stores header block and body apart; joined they give the request as sent,
        // less what was dropped.
        EXPECT_EQ(reader.head() + reader.body(), row.kept.empty() ? all : row.kept);
    }
}

// Searching only what was not searched before: a header sent byte by byte stays linear.
TEST(HostAPIRequestReaderBoundTest, AHeaderSentByteByByteIsReadToItsEnd) {
    HostAPIRequestReader reader;
    // 60018 bytes in all, below the header bound, so the size check does not end the read early.
    const std::string request = "GET /" + std::string(60000, 'p') + " HTTP/1.1\r\n\r\n";
    for (const char byte : request)
        reader.append(std::string_view(&byte, 1));
    // With no length announced the body is empty, so the last byte of the separator completes the
    // request.
    EXPECT_EQ(reader.state(), State::complete);
    EXPECT_EQ(reader.head(), request);
}

}  // namespace
}  // namespace pelko::helper
