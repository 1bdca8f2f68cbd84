// Loading restore images off the caller's thread.
#include "platform/virt/MacOSRestoreImage.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/virt/RestoreImageFile.h"

namespace pelko::platform {

// Returns as soon as the work is queued; reading the file and reporting both happen in the queued
// block.
void MacOSRestoreImage::load(const std::filesystem::path& url,
                             Completion<std::shared_ptr<MacOSRestoreImage>> completion) {
    // The block owns its copies of the path and the completion, since the caller's may be gone by
    // the time it runs.
    DispatchQueue::global(QualityOfService::userInitiated).async([url, completion = std::move(completion)] {
        completion(captureResult(
            [&] { return std::make_shared<MacOSRestoreImage>(url, RestoreImageFile::read(url).spec()); }));
    });
}

std::shared_ptr<MacOSConfigurationRequirements> MacOSRestoreImage::mostFeaturefulSupportedConfiguration()
    const {
    // Checked here rather than while loading, so an image for a newer platform still loads and can
    // be looked at.
    if (!m_spec.hardwareModel.isSupported())
        return nullptr;
    return std::make_shared<MacOSConfigurationRequirements>(
        m_spec.hardwareModel, m_spec.minimumSupportedCPUCount, m_spec.minimumSupportedMemorySize);
}

}  // namespace pelko::platform
