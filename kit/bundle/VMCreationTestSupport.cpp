// Restore images and options small enough for every test host.
#include "kit/bundle/VMCreationTestSupport.h"

#include "platform/virt/RestoreImageFile.h"

namespace pelko::kit::testing {

namespace fs = std::filesystem;

platform::RestoreImageSpec smallRestoreImageSpec() {
    platform::RestoreImageSpec spec;
    spec.minimumSupportedCPUCount = 1;
    // 1 << 30 is 1,073,741,824 bytes, or 1 GiB; ULL does the shift in 64 bits.
    spec.minimumSupportedMemorySize = 1ULL << 30;
    // 256 × 1024 = 262,144 bytes.
    spec.payloadSize = 256 << 10;
    return spec;
}

fs::path writeRestoreImage(const fs::path& folder, const platform::RestoreImageSpec& spec,
                           const std::string& fileName) {
    const fs::path url = folder / fileName;
    platform::RestoreImageFile::write(url, spec);
    return url;
}

InitOptions smallInitOptions(const fs::path& restoreImage) {
    return {.cpus = 1, .memoryGiB = 1, .diskGiB = 20, .restoreImagePath = restoreImage.string()};
}

bool somethingAt(const fs::path& path) {
    // symlink_status looks at the link itself, so a dangling one counts as present. The error_code
    // overload keeps a failed lookup from throwing.
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace pelko::kit::testing
