#pragma once
// The client tests' way to run an operation to its end on the main loop and say what came out, as
// one line of text, and to read back a request as the agent received it.

#include "helper/guest/PelkoClient.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pelko::helper::testing {

// "ok" or "ok: <value>" for a success, "error: <description>" for a failure.
using Outcome = std::string;
// Starts one operation; the second argument receives its outcome.
using ClientCall = std::function<void(PelkoClient&, std::function<void(Outcome)>)>;

std::string describe(const std::string& value);
std::string describe(const std::vector<std::string>& value);
std::string describe(const std::optional<std::string>& value);
std::string describe(const kit::ClipboardGetResponse& value);
std::string describe(const kit::FetchedFile& value);
std::string describe(const PelkoClient::JSONObject& value);
std::string describe(const PelkoClient::GuestScreenshot& value);
std::string describe(const std::vector<kit::AXTreeResponse>& value);
// Records: their JSON.
template <typename T>
std::string describe(const T& value) {
    return value.encode().dump();
}

template <typename T>
Outcome outcomeOf(const platform::Result<T>& result) {
    if (!result.ok())
        return "error: " + result.errorMessage();
    if constexpr (std::is_void_v<T>)
        return "ok";
    else
        return "ok: " + describe(result.value());
}

// Wraps an operation taking a Completion<T> as a ClientCall.
template <typename T>
ClientCall call(std::function<void(PelkoClient&, platform::Completion<T>)> operation) {
    return [operation](PelkoClient& client, std::function<void(Outcome)> done) {
        operation(client, [done](platform::Result<T> result) { done(outcomeOf(result)); });
    };
}

// Runs the call, servicing the main loop until it completes (or 20 s pass: "timed out").
Outcome run(PelkoClient& client, const ClientCall& call);

struct ReceivedRequest {
    std::string requestLine;
    std::map<std::string, std::string> headers;
    std::string body;
    bool operator==(const ReceivedRequest&) const = default;
};
// Splits the bytes at the head's end; header order does not matter to the agent.
ReceivedRequest parseRequest(const std::string& bytes);

// What the agent must receive: the request line, the headers beyond Host and Connection, the body.
ReceivedRequest request(const std::string& line, std::map<std::string, std::string> headers = {},
                        std::optional<std::string> body = std::nullopt);
ReceivedRequest jsonRequest(const std::string& line, const std::string& body);
// A batch of one wait.
kit::BatchRequest waitBatch(std::int64_t ms);

}  // namespace pelko::helper::testing
