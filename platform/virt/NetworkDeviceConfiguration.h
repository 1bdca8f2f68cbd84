#pragma once
// The machine's network cards and what they are attached to: the host's NAT, or a
// bridge to one of the host's interfaces. A new card has a random locally
// administered MAC address until one is set.

#include "platform/virt/BridgedNetworkInterface.h"
#include "platform/virt/MACAddress.h"

#include <memory>

namespace pelko::platform {

class NetworkDeviceAttachment {
public:
    virtual ~NetworkDeviceAttachment() = default;
};

class NATNetworkDeviceAttachment : public NetworkDeviceAttachment {};

class BridgedNetworkDeviceAttachment : public NetworkDeviceAttachment {
public:
    explicit BridgedNetworkDeviceAttachment(BridgedNetworkInterface interface)
        : m_interface(std::move(interface)) {}
    const BridgedNetworkInterface& interface() const { return m_interface; }

private:
    BridgedNetworkInterface m_interface;
};

class NetworkDeviceConfiguration {
public:
    virtual ~NetworkDeviceConfiguration() = default;

    // No attachment means a card with no cable plugged in.
    const std::shared_ptr<NetworkDeviceAttachment>& attachment() const { return m_attachment; }
    void setAttachment(std::shared_ptr<NetworkDeviceAttachment> attachment) {
        m_attachment = std::move(attachment);
    }

    const MACAddress& macAddress() const { return m_macAddress; }
    void setMacAddress(const MACAddress& address) { m_macAddress = address; }

private:
    std::shared_ptr<NetworkDeviceAttachment> m_attachment;
    MACAddress m_macAddress = MACAddress::randomLocallyAdministered();
};

class VirtioNetworkDeviceConfiguration : public NetworkDeviceConfiguration {};

}  // namespace pelko::platform
