#pragma once
// Storage devices of the machine: a virtio block device (the boot disk) and a USB
// mass storage device (removable media such as the guest tools image).

#include "platform/virt/DiskImageStorageDeviceAttachment.h"

#include <memory>
#include <string>

namespace pelko::platform {

class StorageDeviceConfiguration {
public:
    explicit StorageDeviceConfiguration(std::shared_ptr<StorageDeviceAttachment> attachment)
        : m_attachment(std::move(attachment)) {}
    virtual ~StorageDeviceConfiguration() = default;

    const std::shared_ptr<StorageDeviceAttachment>& attachment() const { return m_attachment; }

private:
    std::shared_ptr<StorageDeviceAttachment> m_attachment;
};

class VirtioBlockDeviceConfiguration : public StorageDeviceConfiguration {
public:
    using StorageDeviceConfiguration::StorageDeviceConfiguration;

    // The identifier the guest sees for the disk; at most maximumBlockDeviceIdentifierLength
    // bytes, else the setter throws VirtError.
    const std::string& blockDeviceIdentifier() const { return m_blockDeviceIdentifier; }
    void setBlockDeviceIdentifier(std::string identifier);
    static constexpr std::size_t maximumBlockDeviceIdentifierLength = 20;

private:
    std::string m_blockDeviceIdentifier;
};

class USBMassStorageDeviceConfiguration : public StorageDeviceConfiguration {
public:
    using StorageDeviceConfiguration::StorageDeviceConfiguration;
};

}  // namespace pelko::platform
