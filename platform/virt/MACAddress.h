#pragma once
// A network card's Ethernet address: six octets, written as two lower-case
// hexadecimal digits each joined by colons ("7a:1c:00:9e:42:b5").

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pelko::platform {

class MACAddress {
public:
    using Octets = std::array<std::uint8_t, 6>;

    explicit MACAddress(const Octets& octets) : m_octets(octets) {}
    // A random unicast address with the locally administered bit set, so it can
    // never collide with a vendor-assigned one.
    static MACAddress randomLocallyAdministered();
    // Six colon-separated pairs of hexadecimal digits (either case); nothing otherwise.
    static std::optional<MACAddress> fromString(const std::string& text);

    std::string string() const;
    const Octets& octets() const { return m_octets; }
    bool isLocallyAdministered() const { return (m_octets[0] & 0x02) != 0; }
    bool isMulticast() const { return (m_octets[0] & 0x01) != 0; }

    bool operator==(const MACAddress&) const = default;

private:
    Octets m_octets;
};

}  // namespace pelko::platform
