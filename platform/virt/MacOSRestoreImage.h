#pragma once
// A macOS restore image loaded from its file (format in RestoreImageFile.h): the
// system it installs and the hardware that system needs.

#include "platform/dispatch/Result.h"
#include "platform/virt/MacOSConfigurationRequirements.h"
#include "platform/virt/OperatingSystemVersion.h"
#include "platform/virt/RestoreImageSpec.h"

#include <filesystem>
#include <memory>
#include <string>

namespace pelko::platform {

class MacOSRestoreImage {
public:
    // Reads the image on a global queue and completes there, never on the caller's
    // thread, so a caller may block its thread until the completion runs. Fails with
    // VirtError when the file cannot be read, is not a restore image of ours, or is
    // not whole.
    static void load(const std::filesystem::path& url,
                     Completion<std::shared_ptr<MacOSRestoreImage>> completion);

    const std::filesystem::path& url() const { return m_url; }
    const OperatingSystemVersion& operatingSystemVersion() const { return m_spec.operatingSystemVersion; }
    const std::string& buildVersion() const { return m_spec.buildVersion; }
    // The configuration this host can run the image's system in, or nullptr when its
    // hardware model is not supported here.
    std::shared_ptr<MacOSConfigurationRequirements> mostFeaturefulSupportedConfiguration() const;

    MacOSRestoreImage(std::filesystem::path url, RestoreImageSpec spec)
        : m_url(std::move(url)), m_spec(std::move(spec)) {}

private:
    std::filesystem::path m_url;
    RestoreImageSpec m_spec;
};

}  // namespace pelko::platform
