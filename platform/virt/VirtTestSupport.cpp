// Machine files and configurations for the simulated machine's tests.
#include "platform/virt/VirtTestSupport.h"

#include <fstream>

namespace pelko::platform::testing {

std::shared_ptr<VirtualMachineConfiguration> makeValidConfiguration(const std::filesystem::path& folder,
                                                                    std::uint64_t diskSize) {
    const auto model = MacHardwareModel::simulated();
    auto platform = std::make_shared<MacPlatformConfiguration>();
    // The platform and its auxiliary storage are given the same hardware model object, so the two
    // cannot disagree about the model.
    platform->setHardwareModel(model);
    platform->setAuxiliaryStorage(MacAuxiliaryStorage::create(
        folder / "AuxiliaryStorage.bin", model, MacAuxiliaryStorage::InitializationOptions::none));
    const auto diskURL = folder / "disk.img";
    // Opening the stream creates the file, or empties one left by an earlier call in the same
    // folder. resize_file needs an existing file and then sets its length without any data being
    // written: 1 << 20 gives a disk of 1 MiB that reads as zeros.
    std::ofstream(diskURL).close();
    std::filesystem::resize_file(diskURL, diskSize);

    auto configuration = std::make_shared<VirtualMachineConfiguration>();
    configuration->setBootLoader(std::make_shared<MacOSBootLoader>());
    configuration->setPlatform(platform);
    configuration->setCpuCount(1);
    configuration->setMemorySize(512ull << 20);
    configuration->setStorageDevices({std::make_shared<VirtioBlockDeviceConfiguration>(
        std::make_shared<DiskImageStorageDeviceAttachment>(diskURL, false))});
    configuration->setSocketDevices({std::make_shared<VirtioSocketDeviceConfiguration>()});
    return configuration;
}

}  // namespace pelko::platform::testing
