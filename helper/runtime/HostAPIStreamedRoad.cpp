// A clipboard body passes through only when it is the clipboard's bytes themselves: a JSON body
// without a type header may carry its content in a member, and is collected to be decoded. A
// clipboard read passes through only a whole reply of the guest's with content: every other
// answer is collected and mapped as the proxy maps it.
#include "helper/runtime/HostAPIStreamedRoad.h"

#include "helper/guest/PelkoClient.h"
#include "helper/runtime/HostAPIGuestProxy.h"
#include "kit/protocol/HTTPResponseParser.h"

#include <cctype>
#include <charconv>

namespace pelko::helper {
namespace {

using platform::Result;

constexpr const char* clipboardPath = "/api/v1/clipboard";

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The length a reply's headers announce as a plain decimal number, the last such line counting.
std::optional<std::size_t> announcedLength(const std::map<std::string, std::string>& headers) {
    std::optional<std::size_t> length;
    // The map's keys keep their case, so two spellings of the name can both be present. The loop
    // runs on through them in key order, and a malformed later value also discards an earlier good
    // one.
    for (const auto& [name, value] : headers) {
        if (lowered(name) != "content-length")
            continue;
        std::size_t number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // The number must fill the whole value: "12" gives 12, while "12x", " 12", "-1", an empty
        // value and one too large for size_t give nothing.
        length = !value.empty() && error == std::errc() && end == value.data() + value.size()
                     ? std::optional(number)
                     : std::nullopt;
    }
    return length;
}

HostAPIRelay::Road clipboardWrite(const std::shared_ptr<PelkoClient>& client, std::string type,
                                  std::size_t bodyLength) {
    HostAPIRelay::Road road;
    road.bodyLength = bodyLength;
    // The lambda shares ownership of the client, so the client lives as long as the road does.
    road.connect = [client, type = std::move(type), bodyLength](auto completion) {
        client->openStreamedRequest(
            "POST", clipboardPath, {{"Content-Type", "application/octet-stream"}, {"X-Clipboard-Type", type}},
            bodyLength, std::move(completion));
    };
    road.answer = [](Result<std::string> reply) {
        if (!reply.ok())
            return HostAPIGuestProxy::failureReply(reply.error());
        // The guest's reply may still report a failure, which the decoding throws. It is mapped by
        // the same failureReply as a failed exchange, and no exception leaves the callback.
        try {
            PelkoClient::clipboardSetFromReply(reply.value());
            return HostAPIResponse::ok();
        } catch (...) {
            return HostAPIGuestProxy::failureReply(std::current_exception());
        }
    };
    return road;
}

HostAPIRelay::Road clipboardRead(const std::shared_ptr<PelkoClient>& client) {
    HostAPIRelay::Road road;
    road.connect = [client](auto completion) {
        client->openStreamedRequest("GET", clipboardPath, {}, std::nullopt, std::move(completion));
    };
    // Decides from the guest's head alone, before its content is passed on. It returns the head to
    // send to our client and the number of body bytes that follow, or nothing to have the reply
    // collected for the answer function below.
    road.passOn = [](std::string_view guestHead) -> std::optional<std::pair<std::string, std::size_t>> {
        try {
            const auto reply = kit::HTTPResponseParser::parseHead(guestHead);
            const auto length = announcedLength(reply.headers);
            const std::string type = PelkoClient::clipboardType(reply.headers);
            // A 200 with Content-Length 5 passes through; a 204, a missing or zero length, or a
            // type that cannot stand in a header does not. The type matters because it is copied
            // into our own reply's head.
            if (reply.statusCode != 200 || !length || *length == 0 ||
                !HostAPIResponse::isValidHeaderValue(type))
                return std::nullopt;
            auto response = HostAPIResponse::make(200, "application/octet-stream", {});
            response.extraHeaders["X-Clipboard-Type"] = type;
            // The response is built with an empty body, so the guest's length is handed over for
            // the header block.
            return std::pair(response.headerBlock(*length), *length);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    road.answer = [](Result<std::string> reply) {
        return HostAPIGuestProxy::clipboardReply(
            platform::captureResult([&] { return PelkoClient::clipboardFromReply(reply.value()); }));
    };
    return road;
}

}  // namespace

std::optional<HostAPIRelay::Road> HostAPIStreamedRoad::forRequest(const std::shared_ptr<PelkoClient>& client,
                                                                  const HostAPIRequest& head,
                                                                  std::size_t bodyLength) {
    if (!client || head.endpointPath() != clipboardPath)
        return std::nullopt;
    // A GET that announces a body is left to be collected.
    if (head.method == "GET" && bodyLength == 0)
        return clipboardRead(client);
    if (head.method != "POST" || bodyLength == 0)
        return std::nullopt;
    // Tested before the content type: a request that names its clipboard type is streamed even
    // when it is also labelled JSON.
    if (auto type = head.header("X-Clipboard-Type"))
        return clipboardWrite(client, std::move(*type), bodyLength);
    // Lowercased and searched as a substring, so "Application/JSON; charset=utf-8" counts as JSON
    // too.
    if (lowered(head.header("Content-Type").value_or("")).find("application/json") != std::string::npos)
        return std::nullopt;
    // Reached with any other content type or none at all; the bytes are then written as plain
    // text.
    return clipboardWrite(client, "public.utf8-plain-text", bodyLength);
}

}  // namespace pelko::helper
