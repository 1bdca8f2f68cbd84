#pragma once
// One reply of the automation socket: what every request handler returns, and its bytes on the wire.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace pelko::helper {

struct HostAPIResponse {
    std::int64_t statusCode = 200;
    std::string statusText;
    std::string contentType;
    std::string body;
    std::map<std::string, std::string> extraHeaders;

    bool operator==(const HostAPIResponse&) const = default;

    // Codes outside the known table answer as 500 "Internal Server Error".
    static HostAPIResponse json(std::string body, std::int64_t status);
    // The body is the compact JSON object {"error": message}.
    static HostAPIResponse error(std::int64_t status, std::string_view message);
    // 200 with {"ok":true}.
    static HostAPIResponse ok();
    // A reply built field by field, its status passed through the same table.
    static HostAPIResponse make(std::int64_t status, std::string contentType, std::string body);

    // The server's own refusals (413, 431, 503), which no handler gives: the status as given, the
    // body {"error": message}.
    static HostAPIResponse refusal(std::int64_t status, std::string_view reasonPhrase,
                                   std::string_view message);

    // Whether a value, such as one the guest chose, can stand in a header line as it is: no CR, LF
    // or NUL that would end the line or add another.
    static bool isValidHeaderValue(std::string_view value);

    // The header block: status line, the three fixed lines, the extra headers, the empty line.
    std::string headerBlock() const;
    // The same for a body of `contentLength` bytes that is sent from elsewhere.
    std::string headerBlock(std::size_t contentLength) const;
};

}  // namespace pelko::helper
