// The blocking restore-image load: what the image says comes back, and the platform's
// refusals pass through unchanged.
#include "kit/bundle/RestoreImageLoading.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using pelko::platform::VirtError;
namespace fs = std::filesystem;

TEST(RestoreImageLoading, ReturnsTheImagesSystemAndRequirements) {
    BundleFolder folder;
    auto spec = smallRestoreImageSpec();
    spec.operatingSystemVersion = {14, 6, 0};
    spec.buildVersion = "23G80";
    spec.minimumSupportedCPUCount = 3;
    const auto image = loadRestoreImage(writeRestoreImage(folder.path(), spec));
    EXPECT_EQ(image->operatingSystemVersion(), spec.operatingSystemVersion);
    EXPECT_EQ(image->buildVersion(), "23G80");
    // ASSERT rather than EXPECT, since the next line dereferences the configuration: a null one
    // ends the test here instead of crashing it.
    ASSERT_TRUE(image->mostFeaturefulSupportedConfiguration());
    EXPECT_EQ(image->mostFeaturefulSupportedConfiguration()->minimumSupportedCPUCount(), 3);
}

// The error code tells a file that is there but is no valid image (invalidRestoreImage) from a
// path with nothing at it (restoreImageLoadFailed).
TEST(RestoreImageLoading, PassesThePlatformsRefusalThrough) {
    BundleFolder folder;
    const fs::path cut = writeRestoreImage(folder.path());
    // Only the last byte goes, so the refusal has to come from the missing end, not from a bad
    // start.
    fs::resize_file(cut, fs::file_size(cut) - 1);
    writeText(folder.path() / "other.ipsw", "not an image");
    struct Case {
        const char* what;
        fs::path url;
        VirtError::Code code;
    } cases[] = {
        {"cut short", cut, VirtError::Code::invalidRestoreImage},
        {"not of our format", folder.path() / "other.ipsw", VirtError::Code::invalidRestoreImage},
        {"missing", folder.path() / "missing.ipsw", VirtError::Code::restoreImageLoadFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only VirtError is caught: an error of another type, such as a plain runtime_error,
        // escapes and fails the test.
        try {
            loadRestoreImage(c.url);
            // Reached only when the load returned, a case that would otherwise pass unchecked.
            ADD_FAILURE() << "loaded";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
}
