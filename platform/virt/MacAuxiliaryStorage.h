#pragma once
// The guest's non-volatile firmware storage, "AuxiliaryStorage.bin" in a bundle.
// The file holds the magic "PKVMAUXS" followed by the data representation of the
// hardware model it was made for.

#include "platform/virt/MacHardwareModel.h"

#include <filesystem>
#include <memory>

namespace pelko::platform {

class MacAuxiliaryStorage {
public:
    enum class InitializationOptions { none, allowOverwrite };

    // Refers to an existing storage file; nothing is read or checked here.
    explicit MacAuxiliaryStorage(std::filesystem::path url) : m_url(std::move(url)) {}

    // Makes a fresh storage file for the model, replacing one that exists only with
    // allowOverwrite. Throws VirtError when the file cannot be written.
    static std::shared_ptr<MacAuxiliaryStorage> create(const std::filesystem::path& url,
                                                       const MacHardwareModel& hardwareModel,
                                                       InitializationOptions options);

    const std::filesystem::path& url() const { return m_url; }

private:
    std::filesystem::path m_url;
};

}  // namespace pelko::platform
