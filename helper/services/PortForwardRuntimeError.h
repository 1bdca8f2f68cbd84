#pragma once
// One failure of a running port forward: which forward, where on a connection's road it happened
// and what went wrong, in one line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::helper {

struct PortForwardRuntimeError {
    // Printed and compared as the raw text of its name.
    enum class Phase { connectToGuest, handshakeWrite, handshakeRead, handshakeProtocol, bridge };

    std::uint16_t hostPort = 0;
    std::uint16_t guestPort = 0;
    Phase phase = Phase::bridge;
    std::string message;
    std::chrono::system_clock::time_point timestamp;

    static std::string_view rawText(Phase phase);
    // Exactly the five names; anything else gives nothing.
    static std::optional<Phase> phaseFromRawText(std::string_view text);

    bool operator==(const PortForwardRuntimeError&) const = default;
};

}  // namespace pelko::helper
