/*
 * Turns the results of client operations into one-line text that a test can compare as a string,
 * and brings sent and expected requests into one comparable shape. run starts an operation and
 * keeps the main loop turning until the outcome has been handed over there. parseRequest reads the
 * bytes that arrived, request and jsonRequest build the counterpart, and the struct's equality
 * compares the two.
 */
#include "helper/guest/PelkoClientTestSupport.h"

#include "kit/protocol/WireCoding.h"
#include "platform/testing/MainLoop.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace pelko::helper::testing {

std::string describe(const std::string& value) {
    return value;
}

std::string describe(const std::vector<std::string>& value) {
    return nlohmann::json(value).dump();
}

std::string describe(const std::optional<std::string>& value) {
    // The quotes keep a present value apart from a missing one: the string none comes out quoted,
    // no value comes out bare.
    return value ? "\"" + *value + "\"" : "none";
}

std::string describe(const kit::ClipboardGetResponse& value) {
    return value.type.value_or("?") + " " + value.data.value_or("");
}

std::string describe(const kit::FetchedFile& value) {
    return value.filename + " " + (value.permissions ? std::to_string(*value.permissions) : "none") + " " +
           value.data;
}

std::string describe(const PelkoClient::JSONObject& value) {
    return nlohmann::json(value).dump();
}

std::string describe(const PelkoClient::GuestScreenshot& value) {
    return value.contentType + " " + std::to_string(value.data.size()) + " bytes";
}

std::string describe(const std::vector<kit::AXTreeResponse>& value) {
    return kit::WireCoding::encode(value).dump();
}

Outcome run(PelkoClient& client, const ClientCall& call) {
    // Shared with the callback on the heap, because an operation that ends after the timeout still
    // writes here once run has returned.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    // Uploads complete on a background thread: the outcome is taken over on the main one.
    call(client, [outcome](Outcome result) {
        platform::DispatchQueue::main().async([outcome, result] { *outcome = result; });
    });
    if (!pelko::testing::runMainLoopUntil([&] { return outcome->has_value(); }, std::chrono::seconds(20)))
        return "timed out";
    return **outcome;
}

ReceivedRequest parseRequest(const std::string& bytes) {
    ReceivedRequest request;
    const auto headEnd = bytes.find("\r\n\r\n");
    const std::string head = bytes.substr(0, headEnd);
    request.body = headEnd == std::string::npos ? "" : bytes.substr(headEnd + 4);
    std::size_t start = 0;
    bool first = true;
    // The last line has no line break after it, so end becomes the head's size and start lands two
    // past it, which ends the loop. An empty head still makes one pass and gives an empty request
    // line.
    while (start <= head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(start, end - start);
        if (first) {
            request.requestLine = line;
            first = false;
        } else if (const auto colon = line.find(": "); colon != std::string::npos) {
            request.headers[line.substr(0, colon)] = line.substr(colon + 2);
        }
        start = end + 2;
    }
    return request;
}

ReceivedRequest request(const std::string& line, std::map<std::string, std::string> headers,
                        std::optional<std::string> body) {
    // Equality covers the whole header map, so the two headers callers leave out are filled in
    // here, replacing values passed under those names.
    headers["Host"] = "localhost";
    headers["Connection"] = "close";
    if (body)
        headers["Content-Length"] = std::to_string(body->size());
    return {line, headers, body.value_or("")};
}

ReceivedRequest jsonRequest(const std::string& line, const std::string& body) {
    return request(line, {{"Content-Type", "application/json"}}, body);
}

kit::BatchRequest waitBatch(std::int64_t ms) {
    kit::BatchAction wait;
    wait.type = "wait";
    wait.ms = ms;
    return {{wait}, std::nullopt};
}

}  // namespace pelko::helper::testing
