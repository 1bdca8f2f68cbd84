#pragma once
// One request on the automation socket, parsed from the bytes a HostAPIRequestReader collected.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::helper {

struct HostAPIRequest {
    std::string method;
    // With its query string.
    std::string path;
    // Names as the client wrote them; a later line of the same name replaces the earlier one.
    std::map<std::string, std::string> headers;
    // Absent when no byte follows the header block.
    std::optional<std::string> body;

    bool operator==(const HostAPIRequest&) const = default;

    // The announced length of a header text: the last "content-length:" line, 0 when it does not parse.
    static std::int64_t contentLength(std::string_view headerText);
    // The header text of the received bytes (all of them when there is no CR LF CR LF), or nothing
    // when it is not valid UTF-8 or nothing was received: such a connection gets no reply.
    static std::optional<std::string> headerText(std::string_view received);
    static HostAPIRequest parse(std::string_view headerText, std::string_view rawData);
    // The value of a header named as given or all in lower case.
    std::optional<std::string> header(std::string_view name) const;
    // The path up to its first "?".
    std::string endpointPath() const;
};

}  // namespace pelko::helper
