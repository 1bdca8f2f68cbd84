#pragma once
// The machine's side of the guest's control channel ("control.sock"): one JSON request line per
// connection, one JSON answer line, then as many raw bytes as the answer's "length" says.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace pelko::platform {

class GuestControlError : public std::runtime_error {
public:
    enum class Kind {
        // Nothing accepts on the socket: the guest is gone or not yet there.
        unreachable,
        // The guest took the request but did not answer in time (paused or hung).
        timedOut,
        // The answer was not the protocol's.
        malformed,
        // The guest answered {"error": ...}; the sentence is the guest's.
        refused,
    };

    GuestControlError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

struct GuestControlReply {
    nlohmann::json answer;
    // The raw bytes that followed the answer line ("length").
    std::string data;
};

// Sends one request and reads the whole answer, all within the timeout. Blocks the caller.
// Throws GuestControlError.
GuestControlReply sendGuestControlRequest(const std::filesystem::path& socket, const nlohmann::json& request,
                                          std::chrono::milliseconds timeout);

// Whether something accepts connections on the socket now.
bool guestSocketAccepts(const std::filesystem::path& socket);

}  // namespace pelko::platform
