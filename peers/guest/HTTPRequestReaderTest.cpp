// Reading requests from a real socket pair: heads, bodies, and every way a peer can get it wrong.
#include "peers/guest/HTTPRequestReader.h"

#include "peers/guest/GuestError.h"
#include "platform/files/DescriptorIO.h"
#include "platform/files/UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

namespace pelko::guest {

using platform::DescriptorIO;
using platform::UniqueFd;

namespace {

// For a row with valid false the last three fields are not looked at; its bytes need only lead to
// a GuestError.
struct ReaderRow {
    const char* name;
    std::string bytes;
    bool valid;
    const char* method;
    const char* target;
    const char* body;
};

// GoogleTest finds this by its name and argument types, and prints the row's name in place of the
// raw bytes of the struct.
void PrintTo(const ReaderRow& row, std::ostream* out) {
    *out << row.name;
}

class HTTPRequestReaderTest : public ::testing::TestWithParam<ReaderRow> {};

TEST_P(HTTPRequestReaderTest, ReadsOrRefuses) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd reading(pair[0]);
    UniqueFd writing(pair[1]);
    const auto& row = GetParam();
    // Written from a second thread because the longest row, of over 70,000 bytes, may not fit the
    // socket's buffer, and a write ahead of the reading would then block for good. The shutdown
    // gives the reader its end of stream; without it the rows that are cut short would wait
    // forever, since the writing end stays open until the test ends.
    std::thread writer([&] {
        DescriptorIO::writeAll(writing.get(), row.bytes);
        ::shutdown(writing.get(), SHUT_WR);
    });
    HTTPRequestReader reader(reading.get());
    if (!row.valid) {
        // Both calls stand in one block because the refusal may come from either: BodyCutShort and
        // BodyTooLarge have a sound head and fail only in readBody, the other refused rows in
        // readHead.
        EXPECT_THROW(
            {
                auto request = reader.readHead();
                reader.readBody(request, 16);
            },
            GuestError);
    } else {
        auto request = reader.readHead();
        // The limit of 16 is one less than the length BodyTooLarge announces, so that row tests
        // the edge and is refused though it sends no body.
        reader.readBody(request, 16);
        EXPECT_EQ(request.method, row.method);
        EXPECT_EQ(request.target, row.target);
        EXPECT_EQ(request.body, row.body);
    }
    // Joined before the descriptors and the row reference go out of scope, as the thread uses
    // them; destroying a thread still joinable would end the process.
    writer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HTTPRequestReaderTest,
    ::testing::Values(
        ReaderRow{"Get", "GET /api/v1/apps HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true,
                  "GET", "/api/v1/apps", ""},
        ReaderRow{"Body", "POST /x?y=1 HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", true, "POST", "/x?y=1",
                  "hello"},
        ReaderRow{"BodyBeyondLengthIgnored", "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhello", true,
                  "POST", "/x", "he"},
        ReaderRow{"NoBodyWithoutLength", "DELETE /f HTTP/1.1\r\n\r\nstray", true, "DELETE", "/f", ""},
        ReaderRow{"Garbage", "garbage\r\n\r\n", false, "", "", ""},
        ReaderRow{"RelativeTarget", "GET x HTTP/1.1\r\n\r\n", false, "", "", ""},
        ReaderRow{"NotHTTP", "GET / SPDY/3\r\n\r\n", false, "", "", ""},
        ReaderRow{"HeaderWithoutName", "GET / HTTP/1.1\r\n: x\r\n\r\n", false, "", "", ""},
        ReaderRow{"LengthNotANumber", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "", "", ""},
        ReaderRow{"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, "", "", ""},
        ReaderRow{"BodyCutShort", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "", "", ""},
        ReaderRow{"BodyTooLarge", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", false, "", "", ""},
        ReaderRow{"HeadCutShort", "GET / HTTP/1.1\r\nHost:", false, "", "", ""},
        ReaderRow{"NotUTF8", "GET /\xff HTTP/1.1\r\n\r\n", false, "", "", ""},
        ReaderRow{"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false, "",
                  "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPRequestHeaderTest, NamesCompareWithoutCase) {
    HTTPRequest request;
    request.headers["X-Clipboard-Type"] = "public.png";
    // An empty optional equals no value, so this also checks that the header was found.
    EXPECT_EQ(request.header("x-clipboard-type"), "public.png");
    EXPECT_FALSE(request.header("X-Filename"));
}

}  // namespace
}  // namespace pelko::guest
