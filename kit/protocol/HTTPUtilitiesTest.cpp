/*
 * Fixes the exact bytes of built requests and responses and the rules for reading query
 * parameters. The builders are compared with complete literal messages, so a moved line, a changed
 * space or a wrong length fails. A separate table checks that requests with line breaks or NUL are
 * refused. The query tables then run whole request targets through the text and boolean lookups,
 * where an empty optional means no usable value.
 */
#include "kit/protocol/HTTPUtilities.h"

#include "kit/protocol/PelkoClientError.h"

#include <gtest/gtest.h>

using pelko::kit::HTTPStatus;
using pelko::kit::HTTPUtilities;
using pelko::kit::PelkoClientError;
using namespace std::string_literals;

// Headers appear between the fixed lines and "Content-Length", in name order. The length counts
// bytes and not characters: "é" gives 2.
TEST(HTTPUtilities, BuildRequestBytes) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        HTTPUtilities::Headers headers;
        // An empty optional and an empty string give different requests: only the second carries a
        // "Content-Length" line.
        std::optional<std::string> body;
        // The binary row needs the s suffix here as well as on its body. Without it the expected
        // text would end at the NUL, in the middle of the 9-byte body.
        std::string expected;
    } cases[] = {
        {"get without headers or body",
         "GET",
         "/api/v1/apps",
         {},
         std::nullopt,
         "GET /api/v1/apps HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
        {"empty body still announces its length",
         "POST",
         "/api/v1/ui/hide",
         {},
         ""s,
         "POST /api/v1/ui/hide HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: "
         "0\r\n\r\n"},
        {"headers and a binary body",
         "POST",
         "/api/v1/clipboard?type=public.png",
         {{"Authorization", "Bearer t0k"}, {"Content-Type", "image/png"}},
         "\x89PNG\0\r\n\r\n"s,
         "POST /api/v1/clipboard?type=public.png HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Authorization: Bearer t0k\r\nContent-Type: image/png\r\nContent-Length: 9\r\n\r\n\x89PNG\0\r\n\r\n"s},
        {"method and path are not encoded",
         "DELETE",
         "/api/v1/fs?path=/tmp/a b",
         {{"X-Empty", ""}},
         std::nullopt,
         "DELETE /api/v1/fs?path=/tmp/a b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Empty: "
         "\r\n\r\n"},
        {"UTF-8 passes unchanged",
         "GET",
         "/api/v1/fs?path=%C3%A9",
         {{"X-Name", "Ünïcödé"}},
         "é"s,
         "GET /api/v1/fs?path=%C3%A9 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Name: Ünïcödé\r\n"
         "Content-Length: 2\r\n\r\né"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HTTPUtilities::buildRequest(c.method, c.path, c.headers, c.body), c.expected);
    }
    // Counts the bytes independently of the literals above: 27 for the request line, 17 for the
    // host line, 19 for the connection line and 2 for the blank line make 65.
    EXPECT_EQ(HTTPUtilities::buildRequest("GET", "/api/v1/apps", {}, std::nullopt).size(), 65u);
}

// Puts the forbidden bytes in each place that reaches the head: method, path, header name and
// header value. CR and LF are also tried alone in the path, since either one is refused without
// the other.
TEST(HTTPUtilities, BuildRequestRefusesLineBreaksAndNul) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        HTTPUtilities::Headers headers;
    } cases[] = {
        {"CR LF in the path", "GET", "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b", {}},
        {"LF alone in the path", "GET", "/a\nb", {}},
        {"CR alone in the path", "GET", "/a\rb", {}},
        {"NUL in the path", "GET", "/a\0b"s, {}},
        {"line break in the method", "GET\r\n", "/", {}},
        {"NUL in the method", "G\0T"s, "/", {}},
        {"line break in a header value", "GET", "/", {{"X-File", "name\r\nX-Injected: 1"}}},
        {"NUL in a header value", "GET", "/", {{"X-File", "a\0b"s}}},
        {"line break in a header name", "GET", "/", {{"X-A\nX-B", "v"}}},
        {"NUL in a header name", "GET", "/", {{"X\0A"s, "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The result is dropped because only the exception matters. The body is harmless, so
            // the refusal must come from the row's method, path or headers.
            HTTPUtilities::buildRequest(c.method, c.path, c.headers, "body"s);
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "request was built";
        } catch (const PelkoClientError& error) {
            EXPECT_EQ(error, PelkoClientError::encodingError());
        }
    }
}

TEST(HTTPUtilities, BuildResponses) {
    struct Case {
        const char* name;
        // Built while the table is being filled, before the loop starts, so an exception from a
        // builder would end the test without naming a row.
        std::string actual;
        // The row with a NUL in its body passes its size, 151 bytes, because the literal would
        // otherwise be read only up to the NUL. In the slash and quote row, the length 35 is 31
        // bytes of plain JSON plus 4 backslashes, which shows that the length is taken after
        // escaping.
        std::string expected;
    } cases[] = {
        {"plain response", HTTPUtilities::buildResponse(HTTPStatus::ok, "text/plain", "hi"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
        {"extra headers follow the fixed ones",
         HTTPUtilities::buildResponse(HTTPStatus::ok, "application/octet-stream", std::string("a\0b", 3),
                                      {{"X-Clipboard-Type", "public.data"}, {"X-Permissions", "644"}}),
         std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n"
                     "Connection: close\r\nX-Clipboard-Type: public.data\r\nX-Permissions: 644\r\n\r\na\0b",
                     151)},
        {"empty body has length 0", HTTPUtilities::buildResponse(HTTPStatus::noContent, "text/plain", ""),
         "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"JSON response", HTTPUtilities::buildJSONResponse(R"({"ok":true})", HTTPStatus::created),
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: "
         "close\r\n\r\n"
         R"({"ok":true})"},
        {"error response escapes slash and quote",
         HTTPUtilities::buildErrorResponse(HTTPStatus::notFound, R"(Not found: /api/"x")"),
         "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 35\r\nConnection: "
         "close\r\n\r\n"
         R"({"error":"Not found: \/api\/\"x\""})"},
        {"error response keeps UTF-8 and escapes control characters",
         HTTPUtilities::buildErrorResponse(HTTPStatus::badRequest, "é\n"),
         "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 16\r\nConnection: "
         "close\r\n\r\n"
         "{\"error\":\"é\\n\"}"},
        {"message that is not UTF-8",
         HTTPUtilities::buildErrorResponse(HTTPStatus::internalServerError, "\xff"),
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 19\r\n"
         "Connection: close\r\n\r\n"
         R"({"error":"unknown"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// Covers which piece is chosen and how its value is decoded. In "/x?q=1?path=2&path=3" the first
// piece has two "=" and is skipped, so "path" gives "3". Malformed escapes come back as written,
// and "%C3%A9%c3%a9" shows that hex digits work in either case.
TEST(HTTPUtilities, ParseQuery) {
    struct Case {
        std::string target;
        std::string key;
        // Empty text and no value are different results: "?path=" gives "", while "?path" without
        // "=" gives nothing. The "%00" row expects a string of one NUL byte, hence its s suffix.
        std::optional<std::string> expected;
    } cases[] = {
        {"/api/v1/fs?path=%2FUsers&x=1", "path", "/Users"},
        {"/api/v1/fs?path=%2FUsers&x=1", "x", "1"},
        {"/api/v1/fs", "path", std::nullopt},
        {"/api/v1/fs?", "path", std::nullopt},
        {"/api/v1/fs?path", "path", std::nullopt},
        {"/api/v1/fs?path=a=b", "path", std::nullopt},
        {"/api/v1/fs?path=a=b&path=c", "path", "c"},
        {"/api/v1/fs?Path=a", "path", std::nullopt},
        {"/api/v1/fs?path=a+b", "path", "a+b"},
        {"/api/v1/fs?path=", "path", ""},
        {"/api/v1/fs?path=first&path=second", "path", "first"},
        {"/api/v1/fs?&&path=x&", "path", "x"},
        {"/api/v1/fs?path=100%", "path", "100%"},
        {"/api/v1/fs?path=%zz", "path", "%zz"},
        {"/api/v1/fs?path=%4", "path", "%4"},
        {"/api/v1/fs?path=%FF", "path", "%FF"},
        {"/api/v1/fs?path=%C3%A9%c3%a9", "path", "éé"},
        {"/api/v1/fs?path=a#frag", "path", "a#frag"},
        {"/api/v1/fs?a=1?path=2", "path", std::nullopt},
        {"/x?q=1?path=2&path=3", "path", "3"},
        {"/x?p%61th=1", "path", std::nullopt},
        {"/x?path=%00", "path", "\0"s},
    };
    for (const auto& c : cases) {
        // The key is part of the trace because the first two rows share one target and differ only
        // in the key.
        SCOPED_TRACE(c.target + " " + c.key);
        EXPECT_EQ(HTTPUtilities::parseQuery(c.target, c.key), c.expected);
    }
}

TEST(HTTPUtilities, ParseBoolQuery) {
    struct Case {
        std::string target;
        // Three outcomes: true, false, and nothing for a missing key, an empty value or an unknown
        // word. "= true" gives nothing because the leading space is not trimmed.
        std::optional<bool> expected;
    } cases[] = {
        {"/a?wait=1", true},        {"/a?wait=true", true},       {"/a?wait=TRUE", true},
        {"/a?wait=Yes", true},      {"/a?wait=0", false},         {"/a?wait=false", false},
        {"/a?wait=NO", false},      {"/a?wait=fAlSe", false},     {"/a?wait=2", std::nullopt},
        {"/a?wait=", std::nullopt}, {"/a?wait=on", std::nullopt}, {"/a?wait=%74rue", true},
        {"/a", std::nullopt},       {"/a?other=1", std::nullopt}, {"/a?wait= true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The key is the same for all rows, so "/a?other=1" stands for a query that lacks it.
        EXPECT_EQ(HTTPUtilities::parseBoolQuery(c.target, "wait"), c.expected);
    }
}
