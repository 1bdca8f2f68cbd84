// The limits validate() holds a configuration to, one row per rule.
#include "platform/virt/VirtualMachineConfiguration.h"

#include "platform/virt/VirtError.h"
#include "platform/virt/VirtTestSupport.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace pelko::platform {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

MacPlatformConfiguration& macPlatform(VirtualMachineConfiguration& configuration) {
    return dynamic_cast<MacPlatformConfiguration&>(*configuration.platform());
}

TEST(VirtualMachineConfigurationTest, ValidateHoldsTheHostLimits) {
    const int minCPUs = VirtualMachineConfiguration::minimumAllowedCPUCount();
    const int maxCPUs = VirtualMachineConfiguration::maximumAllowedCPUCount();
    const std::uint64_t minMemory = VirtualMachineConfiguration::minimumAllowedMemorySize();
    const std::uint64_t maxMemory = VirtualMachineConfiguration::maximumAllowedMemorySize();
    ASSERT_EQ(minCPUs, 1);
    ASSERT_GE(maxCPUs, minCPUs);
    ASSERT_EQ(minMemory % kMiB, 0u);
    ASSERT_EQ(maxMemory % kMiB, 0u);
    ASSERT_GE(maxMemory, minMemory);

    struct Row {
        std::string name;
        std::function<void(VirtualMachineConfiguration&)> change;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"valid as made", [](auto&) {}, std::nullopt},
        {"no boot loader", [](auto& c) { c.setBootLoader(nullptr); }, "A boot loader must be set."},
        {"no platform", [](auto& c) { c.setPlatform(nullptr); }, "A platform must be set."},
        {"macOS boot loader on a bare platform",
         [](auto& c) { c.setPlatform(std::make_shared<PlatformConfiguration>()); },
         "The macOS boot loader requires a Mac platform."},
        {"no hardware model",
         [](auto& c) {
             auto platform = std::make_shared<MacPlatformConfiguration>();
             platform->setAuxiliaryStorage(macPlatform(c).auxiliaryStorage());
             c.setPlatform(platform);
         },
         "The Mac platform must have a hardware model."},
        {"hardware model too new",
         [](auto& c) { macPlatform(c).setHardwareModel(MacHardwareModel::simulated(3)); },
         "The hardware model Mac platform version 3 is not supported on this host."},
        {"no auxiliary storage", [](auto& c) { macPlatform(c).setAuxiliaryStorage(nullptr); },
         "The Mac platform must have an auxiliary storage."},
        {"CPU count at the minimum", [&](auto& c) { c.setCpuCount(minCPUs); }, std::nullopt},
        {"CPU count at the maximum", [&](auto& c) { c.setCpuCount(maxCPUs); }, std::nullopt},
        {"CPU count zero", [](auto& c) { c.setCpuCount(0); },
         "The virtual CPU count 0 is below the minimum of 1."},
        {"CPU count negative", [](auto& c) { c.setCpuCount(-2); },
         "The virtual CPU count -2 is below the minimum of 1."},
        {"CPU count above the maximum", [&](auto& c) { c.setCpuCount(maxCPUs + 1); },
         "The virtual CPU count " + std::to_string(maxCPUs + 1) + " exceeds the maximum of " +
             std::to_string(maxCPUs) + " on this host."},
        {"memory at the minimum", [&](auto& c) { c.setMemorySize(minMemory); }, std::nullopt},
        {"memory at the maximum", [&](auto& c) { c.setMemorySize(maxMemory); }, std::nullopt},
        {"memory a MiB under the minimum", [&](auto& c) { c.setMemorySize(minMemory - kMiB); },
         "The memory size of " + std::to_string(minMemory / kMiB - 1) + " MiB is below the minimum of " +
             std::to_string(minMemory / kMiB) + " MiB."},
        {"memory zero", [](auto& c) { c.setMemorySize(0); },
         "The memory size of 0 MiB is below the minimum of " + std::to_string(minMemory / kMiB) + " MiB."},
        {"memory a MiB over the maximum", [&](auto& c) { c.setMemorySize(maxMemory + kMiB); },
         "The memory size of " + std::to_string(maxMemory / kMiB + 1) + " MiB exceeds the maximum of " +
             std::to_string(maxMemory / kMiB) + " MiB on this host."},
        {"memory not whole MiB", [&](auto& c) { c.setMemorySize(minMemory + 4096); },
         "The memory size " + std::to_string(minMemory + 4096) +
             " bytes is not a whole number of mebibytes."},
        {"two socket devices",
         [](auto& c) {
             c.setSocketDevices({std::make_shared<VirtioSocketDeviceConfiguration>(),
                                 std::make_shared<VirtioSocketDeviceConfiguration>()});
         },
         "A virtual machine can have at most one socket device."},
        {"no socket device", [](auto& c) { c.setSocketDevices({}); }, std::nullopt},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        auto configuration = testing::makeValidConfiguration(folder.path().toStdString());
        row.change(*configuration);
        if (!row.error) {
            EXPECT_NO_THROW(configuration->validate());
            continue;
        }
        try {
            configuration->validate();
            ADD_FAILURE() << "validate() accepted the configuration";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.code(), VirtError::Code::invalidVirtualMachineConfiguration);
            EXPECT_EQ(error.message(), *row.error);
        }
    }
}

TEST(VirtualMachineConfigurationTest, DeviceSettersRefuseWhatTheGuestCannotTake) {
    struct Row {
        std::string name;
        std::function<void()> make;
        std::string error;
    };
    const auto attachment = std::shared_ptr<StorageDeviceAttachment>();
    const std::vector<Row> rows = {
        {"long block device identifier",
         [&] {
             VirtioBlockDeviceConfiguration(attachment).setBlockDeviceIdentifier("abcdefghijklmnopqrstu");
         },
         "The block device identifier 'abcdefghijklmnopqrstu' is longer than 20 bytes."},
        {"empty tag", [] { VirtioFileSystemDeviceConfiguration(""); },
         "The file system device tag '' must be between 1 and 36 bytes long."},
        {"long tag", [] { VirtioFileSystemDeviceConfiguration(std::string(37, 't')); },
         "The file system device tag '" + std::string(37, 't') + "' must be between 1 and 36 bytes long."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            row.make();
            ADD_FAILURE() << "accepted";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.message(), row.error);
        }
    }
    VirtioBlockDeviceConfiguration block(attachment);
    block.setBlockDeviceIdentifier("macos-root");
    EXPECT_EQ(block.blockDeviceIdentifier(), "macos-root");
    EXPECT_EQ(VirtioFileSystemDeviceConfiguration(VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag)
                  .tag(),
              VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag);
}

}  // namespace
}  // namespace pelko::platform
