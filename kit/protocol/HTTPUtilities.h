#pragma once
// The one HTTP/1.1 framing of the system, for one-shot connections: requests to the guest agent,
// responses of the automation server, and the query parameters of a request target.

#include "kit/protocol/HTTPStatus.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::kit {

class HTTPUtilities {
public:
    using HTTPStatus = kit::HTTPStatus;
    using Headers = std::map<std::string, std::string>;

    HTTPUtilities() = delete;

    // Method and path are taken verbatim (callers percent-encode their own targets). A body, even
    // an empty one, adds "Content-Length". Throws PelkoClientError::encodingError when the method,
    // the path or a header holds CR, LF or NUL, which would split the request.
    static std::string buildRequest(std::string_view method, std::string_view path, const Headers& headers,
                                    const std::optional<std::string>& body);
    // The same request's head alone, through its blank line, for a body of `bodyLength` bytes sent
    // after it (none: no "Content-Length").
    static std::string buildRequestHead(std::string_view method, std::string_view path,
                                        const Headers& headers, std::optional<std::size_t> bodyLength);

    // `extraHeaders` follow the fixed header lines; the body is copied once, however large.
    static std::string buildResponse(HTTPStatus status, std::string_view contentType, std::string_view body,
                                     const Headers& extraHeaders = {});
    // The head of such a reply, for a body of `bodyLength` bytes written after it as it is held.
    static std::string buildResponseHead(HTTPStatus status, std::string_view contentType,
                                         std::size_t bodyLength, const Headers& extraHeaders = {});
    static std::string buildJSONResponse(std::string_view body, HTTPStatus status);
    // The body is the compact JSON object {"error": message}.
    static std::string buildErrorResponse(HTTPStatus status, std::string_view message);

    // The percent-decoded value of the first "name=value" piece after the first "?" whose name is
    // the key exactly; the raw value when it does not decode. "+" stays "+".
    static std::optional<std::string> parseQuery(std::string_view target, std::string_view key);
    // As parseQuery, but decoded to the bytes the escapes name whether they are UTF-8 or not: a
    // path whose names are not text.
    static std::optional<std::string> parseQueryBytes(std::string_view target, std::string_view key);
    // "1", "true", "yes" and "0", "false", "no" in any letter case; anything else is no value.
    static std::optional<bool> parseBoolQuery(std::string_view target, std::string_view key);
};

}  // namespace pelko::kit
