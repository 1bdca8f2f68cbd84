#pragma once
// A host network interface that a guest's network card can be bridged to. These
// are the host's real interfaces, loopback excepted, in the kernel's index order.

#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

class BridgedNetworkInterface {
public:
    BridgedNetworkInterface(std::string identifier, std::optional<std::string> localizedDisplayName)
        : m_identifier(std::move(identifier)), m_localizedDisplayName(std::move(localizedDisplayName)) {}

    static std::vector<BridgedNetworkInterface> networkInterfaces();

    // The kernel's interface name, such as "eth0".
    const std::string& identifier() const { return m_identifier; }
    // The alias an administrator gave the interface, else its name.
    const std::optional<std::string>& localizedDisplayName() const { return m_localizedDisplayName; }

    bool operator==(const BridgedNetworkInterface&) const = default;

private:
    std::string m_identifier;
    std::optional<std::string> m_localizedDisplayName;
};

}  // namespace pelko::platform
