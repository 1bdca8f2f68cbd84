// Reply records of the automation socket and their framing (always "Connection: close").
#include "helper/runtime/HostAPIResponse.h"

#include "kit/protocol/HTTPStatus.h"

#include <nlohmann/json.hpp>

namespace pelko::helper {

// Code and phrase both come from the same table entry, so they cannot disagree. The extra headers
// start empty for the caller to fill in.
HostAPIResponse HostAPIResponse::make(std::int64_t status, std::string contentType, std::string body) {
    const auto known = kit::HTTPStatus::from(status);
    HostAPIResponse response;
    response.statusCode = known.rawValue();
    response.statusText = std::string(known.reasonPhrase());
    response.contentType = std::move(contentType);
    response.body = std::move(body);
    return response;
}

// The body is sent as given, so it must already be serialized JSON.
HostAPIResponse HostAPIResponse::json(std::string body, std::int64_t status) {
    return make(status, "application/json", std::move(body));
}

HostAPIResponse HostAPIResponse::error(std::int64_t status, std::string_view message) {
    // A guest error text that is not UTF-8 still makes a reply rather than a throw.
    return json(nlohmann::json{{"error", std::string(message)}}.dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace),
                status);
}

HostAPIResponse HostAPIResponse::refusal(std::int64_t status, std::string_view reasonPhrase,
                                         std::string_view message) {
    // The 500 only gets the JSON body built and is overwritten below. Passing the status through
    // the table instead would turn a code it lacks into 500.
    HostAPIResponse response = error(500, message);
    response.statusCode = status;
    response.statusText = std::string(reasonPhrase);
    return response;
}

HostAPIResponse HostAPIResponse::ok() {
    return json(R"({"ok":true})", 200);
}

bool HostAPIResponse::isValidHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end at CR LF.
    // An empty value passes.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string HostAPIResponse::headerBlock() const {
    return headerBlock(body.size());
}

// The length is only announced, in bytes, and the body is not appended: ok() gives
// "Content-Length: 11" for its {"ok":true}.
std::string HostAPIResponse::headerBlock(std::size_t contentLength) const {
    std::string block = "HTTP/1.1 " + std::to_string(statusCode) + " " + statusText + "\r\n";
    block += "Content-Type: " + contentType + "\r\n";
    block += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    block += "Connection: close\r\n";
    // The map yields names in sorted order, so equal replies give identical bytes.
    for (const auto& [name, value] : extraHeaders)
        block += name + ": " + value + "\r\n";
    // This empty line ends the header block, so it has to stay last; the body's bytes follow it
    // directly.
    block += "\r\n";
    return block;
}

}  // namespace pelko::helper
