#pragma once
// Reads the complete reply of a one-shot HTTP/1.1 exchange: the status code, optionally the
// headers, and every byte after the head as the body.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::kit {

class HTTPResponseParser {
public:
    struct Reply {
        std::int64_t statusCode = 0;
        // Absent when the reply has no blank line after its head.
        std::optional<std::string> body;
        bool operator==(const Reply&) const = default;
    };
    struct ReplyWithHeaders {
        std::int64_t statusCode = 0;
        // Names keep their case; a later duplicate replaces an earlier one.
        std::map<std::string, std::string> headers;
        std::optional<std::string> body;
        bool operator==(const ReplyWithHeaders&) const = default;
    };

    HTTPResponseParser() = delete;

    // Text replies: the whole reply must be UTF-8; a blank line with nothing after it is an empty body.
    static Reply parse(std::string_view reply);
    // Binary replies: only the head must be UTF-8; nothing after the blank line is no body.
    static Reply parseBinary(std::string_view reply);
    static ReplyWithHeaders parseBinaryWithHeaders(std::string_view reply);
    // The head of a reply whose body is still to come (without the blank line): its status and
    // headers; the body stays absent and its length unchecked.
    static ReplyWithHeaders parseHead(std::string_view head);
    // All four throw PelkoClientError::decodingError for a head that is not UTF-8, a status line
    // without an integer second word, or (but for parseHead) a "Content-Length" larger than the body
    // received (a reply cut short).
};

}  // namespace pelko::kit
