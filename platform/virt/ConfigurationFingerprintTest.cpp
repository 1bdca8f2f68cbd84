// What a saved state is bound to: identity and hardware, not host paths or shares.
#include "platform/virt/ConfigurationFingerprint.h"

#include "platform/virt/VirtTestSupport.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

namespace pelko::platform {
namespace {

// Applies a list of changes to one configuration and checks after each whether the fingerprint
// changed as the row says. The changes add up, and each result is compared with the one just
// before it, not with the original. The order of the rows therefore matters: the row for the
// shared folder's path works on the device that the row before it added.
TEST(ConfigurationFingerprintTest, FollowsIdentityAndHardwareOnly) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto configuration = testing::makeValidConfiguration(folder.path().toStdString());
    const std::string original = configurationFingerprint(*configuration);
    // SHA-256 gives 32 bytes, written as two digits each.
    EXPECT_EQ(original.size(), 64u);
    EXPECT_EQ(original.find_first_not_of("0123456789abcdef"), std::string::npos);

    struct Row {
        const char* change;
        std::function<void(VirtualMachineConfiguration&)> apply;
        bool changesFingerprint;
    };
    const std::vector<Row> rows = {
        {"processors", [](auto& c) { c.setCpuCount(c.cpuCount() + 1); }, true},
        {"memory", [](auto& c) { c.setMemorySize(c.memorySize() * 2); }, true},
        {"machine identifier",
         [](auto& c) {
             // Passes only if the newly made identifier differs from the one the configuration
             // had.
             std::dynamic_pointer_cast<MacPlatformConfiguration>(c.platform())
                 ->setMachineIdentifier(MacMachineIdentifier());
         },
         true},
        {"a network card",
         [](auto& c) { c.setNetworkDevices({std::make_shared<VirtioNetworkDeviceConfiguration>()}); }, true},
        {"a shared folder",
         [](auto& c) {
             // The fingerprint sees just the number of sharing devices, so this row needs a
             // configuration that does not already have exactly one.
             auto device = std::make_shared<VirtioFileSystemDeviceConfiguration>("share");
             device->setShare(std::make_shared<SingleDirectoryShare>(SharedDirectory("/tmp", false)));
             c.setDirectorySharingDevices({device});
         },
         true},
        {"the shared folder's path",
         [](auto& c) {
             // Changes both the path and the read-only flag of the share, neither of which is in
             // the fingerprint; at(0) throws if the device is missing.
             auto device = std::dynamic_pointer_cast<VirtioFileSystemDeviceConfiguration>(
                 c.directorySharingDevices().at(0));
             device->setShare(std::make_shared<SingleDirectoryShare>(SharedDirectory("/var", true)));
         },
         false},
        {"the disk's path",
         [&](auto& c) {
             std::filesystem::copy_file(folder.path().toStdString() + "/disk.img",
                                        folder.path().toStdString() + "/moved.img");
             // The new attachment is again a writable disk image on a virtio block device, so its
             // line stays "storage block read-write". Passing true here, or using another device
             // type, would change the fingerprint.
             c.setStorageDevices({std::make_shared<VirtioBlockDeviceConfiguration>(
                 std::make_shared<DiskImageStorageDeviceAttachment>(
                     folder.path().toStdString() + "/moved.img", false))});
         },
         false},
    };
    std::string previous = original;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        row.apply(*configuration);
        const std::string next = configurationFingerprint(*configuration);
        // Checks both directions: a hardware change that goes unnoticed fails, and so does a path
        // change that alters the hash.
        EXPECT_EQ(next != previous, row.changesFingerprint);
        previous = next;
    }
}

}  // namespace
}  // namespace pelko::platform
