// Request and response heads are assembled by hand: the peers on the other side expect these exact
// bytes, and nothing here may add or reorder a line.
#include "kit/protocol/HTTPUtilities.h"

#include "kit/protocol/HTTPText.h"
#include "kit/protocol/PelkoClientError.h"
#include "platform/text/NumberText.h"
#include "platform/text/WellFormedUTF8.h"

#include <nlohmann/json.hpp>

namespace pelko::kit {

namespace {

constexpr std::string_view crlf = "\r\n";

bool breaksHeadLine(std::string_view text) {
    // The length 3 is needed: built from the literal alone, the view would end before the NUL and
    // only CR and LF would be found.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

// The bytes the escapes name; nothing for a "%" without two hex digits.
std::optional<std::string> percentDecodedBytes(std::string_view text) {
    std::string decoded;
    // Decoding never lengthens the text, as three characters become one byte, so this is enough
    // room.
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // Both digits must exist. For "%4", i is 0 and the size 2, so 2 >= 2 gives up; for "%41"
        // the size is 3 and decoding goes on.
        if (i + 2 >= text.size())
            return std::nullopt;
        const auto byte = platform::parseHexByte(text[i + 1], text[i + 2]);
        if (!byte)
            return std::nullopt;
        decoded.push_back(static_cast<char>(*byte));
        // Skips the two digits; the loop's own step skips the "%".
        i += 2;
    }
    return decoded;
}

// Nothing for a malformed escape, or for escapes that do not spell UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    auto decoded = percentDecodedBytes(text);
    // Checked on the whole result, since one character can span several escapes: "%C3%A9" is one
    // letter, though neither byte is valid alone.
    if (!decoded || !platform::isWellFormedUTF8(*decoded))
        return std::nullopt;
    return decoded;
}

// The raw value of the query's first `key`, nothing when there is none.
std::optional<std::string_view> queryValue(std::string_view target, std::string_view key) {
    // Only the first "?" starts the query; later ones are ordinary characters. The returned view
    // points into target, which must outlive it.
    const auto question = target.find('?');
    if (question == target.npos)
        return std::nullopt;
    for (const auto piece : HTTPText::split(target.substr(question + 1), "&")) {
        const auto parts = HTTPText::split(piece, "=");
        // A piece needs exactly one "=". "path=a=b" splits into three parts and "path" into one,
        // so both are passed over and a later "path=c" can still match. The name is compared
        // undecoded, so "p%61th" is not "path".
        if (parts.size() == 2 && parts[0] == key)
            return parts[1];
    }
    return std::nullopt;
}

}  // namespace

std::string HTTPUtilities::buildRequest(std::string_view method, std::string_view path,
                                        const Headers& headers, const std::optional<std::string>& body) {
    // An absent body passes no length, while an empty body passes 0 and gets a "Content-Length: 0"
    // line.
    std::string request =
        buildRequestHead(method, path, headers, body ? std::optional(body->size()) : std::nullopt);
    if (body)
        request.append(*body);
    return request;
}

std::string HTTPUtilities::buildRequestHead(std::string_view method, std::string_view path,
                                            const Headers& headers, std::optional<std::size_t> bodyLength) {
    // Checked before anything is appended, because both go into the request line unchanged and a
    // CR LF there would start a new line.
    if (breaksHeadLine(method) || breaksHeadLine(path))
        throw PelkoClientError::encodingError();
    std::string request;
    request.append(method).append(" ").append(path).append(" HTTP/1.1").append(crlf);
    request.append("Host: localhost").append(crlf);
    request.append("Connection: close").append(crlf);
    // The map yields names in sorted order, so the output does not depend on the order in which
    // the caller added them.
    for (const auto& [name, value] : headers) {
        if (breaksHeadLine(name) || breaksHeadLine(value))
            throw PelkoClientError::encodingError();
        request.append(name).append(": ").append(value).append(crlf);
    }
    if (bodyLength)
        request.append("Content-Length: ").append(std::to_string(*bodyLength)).append(crlf);
    // The blank line is part of the head, so the body bytes must follow directly.
    request.append(crlf);
    return request;
}

std::string HTTPUtilities::buildResponseHead(HTTPStatus status, std::string_view contentType,
                                             std::size_t bodyLength, const Headers& extraHeaders) {
    std::string head;
    std::size_t extra = 0;
    for (const auto& [name, value] : extraHeaders)
        extra += name.size() + value.size() + 4;
    // The fixed text takes at most 111 bytes for the listed statuses, with the longest phrase and
    // a 20-digit length, so 160 leaves room and the appends need not reallocate.
    head.reserve(160 + contentType.size() + extra);
    head.append("HTTP/1.1 ")
        .append(std::to_string(status.rawValue()))
        .append(" ")
        .append(status.reasonPhrase())
        .append(crlf);
    head.append("Content-Type: ").append(contentType).append(crlf);
    head.append("Content-Length: ").append(std::to_string(bodyLength)).append(crlf);
    head.append("Connection: close").append(crlf);
    for (const auto& [name, value] : extraHeaders)
        head.append(name).append(": ").append(value).append(crlf);
    head.append(crlf);
    return head;
}

std::string HTTPUtilities::buildResponse(HTTPStatus status, std::string_view contentType,
                                         std::string_view body, const Headers& extraHeaders) {
    const std::string head = buildResponseHead(status, contentType, body.size(), extraHeaders);
    std::string response;
    // Sized for both parts at once, so appending a large body does not move it again.
    response.reserve(head.size() + body.size());
    response.append(head).append(body);
    return response;
}

std::string HTTPUtilities::buildJSONResponse(std::string_view body, HTTPStatus status) {
    return buildResponse(status, "application/json", body);
}

std::string HTTPUtilities::buildErrorResponse(HTTPStatus status, std::string_view message) {
    std::string body;
    try {
        // Clients written against the original server expect "/" escaped as "\/". The compact
        // writer never emits "/" inside an escape, so escaping every slash afterwards is exact.
        const std::string compact = nlohmann::json{{"error", std::string(message)}}.dump();
        // A lower bound: each "/" adds one more byte. The length header is computed later from the
        // finished body, so it counts the added backslashes.
        body.reserve(compact.size());
        for (const char c : compact) {
            if (c == '/')
                body.push_back('\\');
            body.push_back(c);
        }
    } catch (const nlohmann::json::exception&) {
        // A message that is not UTF-8 cannot be written as JSON text.
        body = R"({"error":"unknown"})";
    }
    return buildJSONResponse(body, status);
}

std::optional<std::string> HTTPUtilities::parseQuery(std::string_view target, std::string_view key) {
    const auto value = queryValue(target, key);
    if (!value)
        return std::nullopt;
    // Falls back to the raw text as a whole, not escape by escape: "100%" stays "100%" and "%FF"
    // stays "%FF".
    return percentDecoded(*value).value_or(std::string(*value));
}

std::optional<std::string> HTTPUtilities::parseQueryBytes(std::string_view target, std::string_view key) {
    const auto value = queryValue(target, key);
    if (!value)
        return std::nullopt;
    // Skips the UTF-8 check, so "%FF" becomes the single byte 0xFF where parseQuery would return
    // the three characters.
    return percentDecodedBytes(*value).value_or(std::string(*value));
}

std::optional<bool> HTTPUtilities::parseBoolQuery(std::string_view target, std::string_view key) {
    // Words are compared after decoding, so "%74rue" counts as "true".
    auto value = parseQuery(target, key);
    if (!value)
        return std::nullopt;
    // The six words are ASCII, and no other character lower-cases into ASCII letters of theirs.
    for (auto& c : *value) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (*value == "1" || *value == "true" || *value == "yes")
        return true;
    if (*value == "0" || *value == "false" || *value == "no")
        return false;
    // The caller gets the same empty result for an unknown word as for a missing key.
    return std::nullopt;
}

}  // namespace pelko::kit
