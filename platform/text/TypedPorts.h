#pragma once
// The two ports a user types for a forward, read the one way both applications' editors read
// them: an optional "+" and one or more ASCII digits (leading zeros allowed), 1 to 65535.

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

namespace pelko::platform {

struct TypedPorts {
    std::uint16_t hostPort = 0;
    std::uint16_t guestPort = 0;

    static std::optional<std::uint16_t> portFromText(const QString& text);
    // The two ports, or the message naming the text that is no port: the host's is judged first,
    // so with both wrong only "Invalid host port" is said.
    static std::variant<TypedPorts, QString> read(const QString& hostText, const QString& guestText);

    bool operator==(const TypedPorts&) const = default;
};

}  // namespace pelko::platform
