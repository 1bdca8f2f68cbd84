// Feeds untrusted bytes to the HTTP reply parsers, the query readers and the request builder:
// a parser may refuse with decodingError, but never crash, and the three parsers must agree.
//
// The input is also cut at 0x1F bytes into method, path, header name, header value and body for
// the request builder, which must either refuse line breaks or keep the head to its own lines.

#include "kit/protocol/HTTPResponseParser.h"
#include "kit/protocol/HTTPUtilities.h"
#include "kit/protocol/PelkoClientError.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace pelko::kit;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ReplyParserFuzzer: %s\n", what);
    std::abort();
}

template <typename Parse>
auto attempt(Parse parse) -> std::optional<decltype(parse())> {
    try {
        return parse();
    } catch (const PelkoClientError& error) {
        if (error.kind() != PelkoClientError::Kind::decodingError)
            fail("a parser threw something other than decodingError");
        return std::nullopt;
    }
}

void checkParsers(std::string_view reply) {
    const auto text = attempt([&] { return HTTPResponseParser::parse(reply); });
    const auto binary = attempt([&] { return HTTPResponseParser::parseBinary(reply); });
    const auto withHeaders = attempt([&] { return HTTPResponseParser::parseBinaryWithHeaders(reply); });

    if (binary.has_value() != withHeaders.has_value())
        fail("parseBinary and parseBinaryWithHeaders disagree on failure");
    if (binary && (binary->statusCode != withHeaders->statusCode || binary->body != withHeaders->body))
        fail("parseBinary and parseBinaryWithHeaders disagree on the reply");
    if (binary && binary->body && !reply.ends_with(*binary->body))
        fail("a binary body is not the end of the reply");
    if (text) {
        // Valid UTF-8 throughout, so the binary parser must read the same reply.
        if (!binary || binary->statusCode != text->statusCode)
            fail("parse succeeded where parseBinary did not agree");
        const bool sameBody =
            text->body == binary->body || (text->body && text->body->empty() && !binary->body);
        if (!sameBody)
            fail("parse and parseBinary disagree on the body");
    }
}

void checkQueries(std::string_view target) {
    for (const std::string_view key : {"path", "", "wait"}) {
        const auto value = HTTPUtilities::parseQuery(target, key);
        const auto flag = HTTPUtilities::parseBoolQuery(target, key);
        if (flag && !value)
            fail("a Boolean without a value");
    }
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != text.npos; at = text.find(what, at + what.size()))
        ++found;
    return found;
}

void checkRequest(std::string_view input) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (auto at = input.find('\x1f'); at != input.npos && fields.size() < 4;
         at = input.find('\x1f', start)) {
        fields.push_back(input.substr(start, at - start));
        start = at + 1;
    }
    if (fields.size() < 4)
        return;
    const std::string body(input.substr(start));
    const HTTPUtilities::Headers headers{{std::string(fields[2]), std::string(fields[3])}};
    std::string request;
    try {
        request = HTTPUtilities::buildRequest(fields[0], fields[1], headers, body);
    } catch (const PelkoClientError& error) {
        if (error.kind() != PelkoClientError::Kind::encodingError)
            fail("buildRequest threw something other than encodingError");
        for (const auto field : fields) {
            if (field.find_first_of(std::string_view("\r\n\0", 3)) != field.npos)
                return;
        }
        fail("buildRequest refused fields without line breaks");
    }
    const auto head = std::string_view(request).substr(0, request.size() - body.size());
    // Request line, Host, Connection, the one header, Content-Length, and the blank line.
    if (count(head, "\r\n") != 6 || count(head, "\n") != 6 || count(head, "\r") != 6)
        fail("a built request has lines the caller did not ask for");

    // A response built from the same bytes must parse back to them.
    const auto response = HTTPUtilities::buildResponse(HTTPStatus::ok, "application/octet-stream", body);
    const auto parsed = HTTPResponseParser::parseBinaryWithHeaders(response);
    if (parsed.statusCode != 200 || parsed.body.value_or("") != body)
        fail("a built response does not parse back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkParsers(input);
    checkQueries(input);
    checkRequest(input);
    return 0;
}
