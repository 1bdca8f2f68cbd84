// The peer closes after its reply, so the body is whatever follows the head; "Content-Length" is
// only checked to catch a reply that was cut short.
#include "kit/protocol/HTTPResponseParser.h"

#include "kit/protocol/HTTPText.h"
#include "kit/protocol/PelkoClientError.h"
#include "platform/text/WellFormedUTF8.h"

#include <charconv>
#include <limits>

namespace pelko::kit {

namespace {

constexpr std::string_view separator = "\r\n\r\n";
constexpr std::string_view crlf = "\r\n";

struct Split {
    std::string_view head;
    std::optional<std::string_view> afterHead;  // absent without a separator
};

Split splitAtHead(std::string_view reply) {
    const auto found = reply.find(separator);
    if (found == reply.npos)
        return {reply, std::nullopt};
    return {reply.substr(0, found), reply.substr(found + separator.size())};
}

std::int64_t statusCode(std::string_view head) {
    const auto statusLine = head.substr(0, head.find(crlf));
    const auto words = HTTPText::split(statusLine, " ");
    if (words.size() < 2)
        throw PelkoClientError::decodingError();
    std::string_view number = words[1];
    // from_chars takes a leading "-" but not "+"; a lone sign is still no number.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (!number.empty() && number.front() == '-')
            throw PelkoClientError::decodingError();
    }
    std::int64_t code = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), code);
    if (number.empty() || error != std::errc() || end != number.data() + number.size())
        throw PelkoClientError::decodingError();
    return code;
}

// Header lines after the status line, each split at its first colon; lines without one are skipped.
template <typename Visit>
void forEachHeader(std::string_view head, Visit visit) {
    const auto lines = HTTPText::split(head, crlf);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon != std::string_view::npos)
            visit(lines[i].substr(0, colon), lines[i].substr(colon + 1));
    }
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A reply whose announced length is longer than what arrived was cut short; passing on the
// truncated body as the whole reply would hand the caller corrupt data. Values that are not a
// plain decimal number say nothing about the length and are left alone.
void requireAnnouncedBody(std::string_view head, std::size_t bodySize) {
    forEachHeader(head, [bodySize](std::string_view name, std::string_view rawValue) {
        if (!equalsIgnoringASCIICase(HTTPText::trimHorizontalWhitespace(name), "content-length"))
            return;
        // A reply cut right after the line's CR leaves that CR on the value.
        if (rawValue.ends_with('\r'))
            rawValue.remove_suffix(1);
        const std::string value = HTTPText::trimHorizontalWhitespace(rawValue);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return;
        std::uint64_t announced = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
        if (error == std::errc::result_out_of_range || announced > bodySize)
            throw PelkoClientError::decodingError();
    });
}

struct BinaryParts {
    std::string_view head;
    std::int64_t statusCode;
    std::optional<std::string> body;
};

BinaryParts parseBinaryParts(std::string_view reply) {
    const auto [head, afterHead] = splitAtHead(reply);
    if (!platform::isWellFormedUTF8(head))
        throw PelkoClientError::decodingError();
    const auto code = statusCode(head);
    requireAnnouncedBody(head, afterHead ? afterHead->size() : 0);
    std::optional<std::string> body;
    if (afterHead && !afterHead->empty())
        body = std::string(*afterHead);
    return {head, code, std::move(body)};
}

}  // namespace

HTTPResponseParser::Reply HTTPResponseParser::parse(std::string_view reply) {
    if (!platform::isWellFormedUTF8(reply))
        throw PelkoClientError::decodingError();
    const auto [head, afterHead] = splitAtHead(reply);
    const auto code = statusCode(head);
    requireAnnouncedBody(head, afterHead ? afterHead->size() : 0);
    std::optional<std::string> body;
    if (afterHead)
        body = std::string(*afterHead);
    return {code, std::move(body)};
}

HTTPResponseParser::Reply HTTPResponseParser::parseBinary(std::string_view reply) {
    auto parts = parseBinaryParts(reply);
    return {parts.statusCode, std::move(parts.body)};
}

HTTPResponseParser::ReplyWithHeaders HTTPResponseParser::parseBinaryWithHeaders(std::string_view reply) {
    auto parts = parseBinaryParts(reply);
    std::map<std::string, std::string> headers;
    forEachHeader(parts.head, [&headers](std::string_view name, std::string_view value) {
        headers[HTTPText::trimHorizontalWhitespace(name)] = HTTPText::trimHorizontalWhitespace(value);
    });
    return {parts.statusCode, std::move(headers), std::move(parts.body)};
}

HTTPResponseParser::ReplyWithHeaders HTTPResponseParser::parseHead(std::string_view head) {
    if (!platform::isWellFormedUTF8(head))
        throw PelkoClientError::decodingError();
    ReplyWithHeaders reply{statusCode(head), {}, std::nullopt};
    forEachHeader(head, [&reply](std::string_view name, std::string_view value) {
        reply.headers[HTTPText::trimHorizontalWhitespace(name)] = HTTPText::trimHorizontalWhitespace(value);
    });
    return reply;
}

}  // namespace pelko::kit
