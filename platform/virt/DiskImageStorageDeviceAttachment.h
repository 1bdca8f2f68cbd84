#pragma once
// What a storage device is backed by. A disk image attachment names a raw image
// file; making one checks that the file opens in the asked mode, so a missing or
// unreadable disk fails while the configuration is built, not when the machine starts.

#include <filesystem>

namespace pelko::platform {

class StorageDeviceAttachment {
public:
    virtual ~StorageDeviceAttachment() = default;
};

class DiskImageStorageDeviceAttachment : public StorageDeviceAttachment {
public:
    // Throws VirtError (invalidDiskImage) when the image cannot be opened, or is a link and the
    // machine is to write it.
    DiskImageStorageDeviceAttachment(std::filesystem::path url, bool readOnly);

    const std::filesystem::path& url() const { return m_url; }
    bool isReadOnly() const { return m_readOnly; }

private:
    std::filesystem::path m_url;
    bool m_readOnly;
};

}  // namespace pelko::platform
