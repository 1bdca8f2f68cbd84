// Parsing, formatting and random generation of MAC addresses.
#include "platform/virt/MACAddress.h"

#include "platform/text/NumberText.h"

#include <QRandomGenerator>

#include <cstdio>

namespace pelko::platform {

MACAddress MACAddress::randomLocallyAdministered() {
    Octets octets{};
    QRandomGenerator::system()->generate(octets.begin(), octets.end());
    // Sets bit 1, locally administered, and clears bit 0, multicast; the other six bits stay
    // random. 0xff becomes 0xfe and 0x00 becomes 0x02.
    octets[0] = static_cast<std::uint8_t>((octets[0] | 0x02) & ~0x01);
    return MACAddress(octets);
}

std::optional<MACAddress> MACAddress::fromString(const std::string& text) {
    // Two digits and a colon per octet, less the colon after the last: 17. The length check keeps
    // the indexes below in range.
    constexpr std::size_t kLength = 6 * 3 - 1;
    if (text.size() != kLength)
        return std::nullopt;
    Octets octets{};
    for (std::size_t i = 0; i < octets.size(); ++i) {
        const std::size_t at = i * 3;
        const auto octet = parseHexByte(text[at], text[at + 1]);
        // The last octet, at 15, has no colon after it, so text[17] is not looked at.
        if (!octet || (i + 1 < octets.size() && text[at + 2] != ':'))
            return std::nullopt;
        octets[i] = *octet;
    }
    return MACAddress(octets);
}

std::string MACAddress::string() const {
    // 17 characters and the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m_octets[0], m_octets[1], m_octets[2],
                  m_octets[3], m_octets[4], m_octets[5]);
    return text;
}

}  // namespace pelko::platform
