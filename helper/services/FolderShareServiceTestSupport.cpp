// The shared-folder tests' machine: built, installed and started as the framework would.
#include "helper/services/FolderShareServiceTestSupport.h"

#include "platform/virt/DirectorySharingDevice.h"
#include "platform/virt/DiskImageStorageDeviceAttachment.h"
#include "platform/virt/MacOSInstaller.h"
#include "platform/virt/RestoreImageFile.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>

namespace pelko::helper::testing {

namespace fs = std::filesystem;
using namespace platform;

namespace {

void waitFor(const std::function<void(Completion<void>)>& operation) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    operation([promise](Result<void> result) { promise->set_value(std::move(result)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("The machine did not finish its operation within 30 seconds.");
    future.get().value();
}

}  // namespace

SharingTestMachine::SharingTestMachine(bool withSharingDevice, const Entries& initialFolders) {
    if (!m_folder.isValid())
        throw std::runtime_error("The test folder cannot be made.");
    const fs::path root = m_folder.path().toStdString();
    if (const char* previous = std::getenv("XDG_DATA_HOME")) {
        m_hadDataHome = true;
        m_previousDataHome = previous;
    }
    fs::create_directories(root / "data");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

    const auto model = MacHardwareModel::simulated();
    auto platformConfiguration = std::make_shared<MacPlatformConfiguration>();
    platformConfiguration->setHardwareModel(model);
    platformConfiguration->setAuxiliaryStorage(MacAuxiliaryStorage::create(
        root / "AuxiliaryStorage.bin", model, MacAuxiliaryStorage::InitializationOptions::none));
    const auto disk = root / "disk.img";
    std::ofstream(disk).close();
    fs::resize_file(disk, 1 << 20);
    auto configuration = std::make_shared<VirtualMachineConfiguration>();
    configuration->setBootLoader(std::make_shared<MacOSBootLoader>());
    configuration->setPlatform(platformConfiguration);
    configuration->setCpuCount(1);
    configuration->setMemorySize(512ull << 20);
    configuration->setStorageDevices({std::make_shared<VirtioBlockDeviceConfiguration>(
        std::make_shared<DiskImageStorageDeviceAttachment>(disk, false))});
    configuration->setSocketDevices({std::make_shared<VirtioSocketDeviceConfiguration>()});
    if (withSharingDevice) {
        auto sharing = std::make_shared<VirtioFileSystemDeviceConfiguration>(
            VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag);
        MultipleDirectoryShare::Directories directories;
        for (const auto& [name, entry] : initialFolders)
            directories.emplace(name, SharedDirectory(entry.first, entry.second));
        sharing->setShare(std::make_shared<MultipleDirectoryShare>(std::move(directories)));
        configuration->setDirectorySharingDevices({sharing});
    }

    RestoreImageSpec imageContents;
    imageContents.payloadSize = 64 << 10;
    const auto image = root / "image.ipsw";
    RestoreImageFile::write(image, imageContents);
    auto installer = std::make_shared<MacOSInstaller>(
        std::make_shared<VirtualMachine>(configuration, DispatchQueue::makeSerial("test.install")), image);
    waitFor([&](Completion<void> completion) { installer->install(std::move(completion)); });

    m_queue = DispatchQueue::makeSerial("pelkovm.helper.test");
    m_machine = std::make_shared<VirtualMachine>(configuration, m_queue);
}

SharingTestMachine::~SharingTestMachine() {
    const auto machine = m_machine;
    try {
        waitFor([&](Completion<void> completion) {
            m_queue->async([machine, completion] {
                if (machine->canStop())
                    machine->stop(completion);
                else
                    completion(Result<void>::success());
            });
        });
    } catch (const std::exception&) {
    }
    m_machine.reset();
    if (m_hadDataHome)
        ::setenv("XDG_DATA_HOME", m_previousDataHome.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

void SharingTestMachine::start() {
    const auto machine = m_machine;
    waitFor([&](Completion<void> completion) {
        m_queue->async([machine, completion] { machine->start(completion); });
    });
}

fs::path SharingTestMachine::folder(const std::string& relative) const {
    const fs::path path = fs::path(m_folder.path().toStdString()) / "folders" / relative;
    fs::create_directories(path);
    return path;
}

SharingTestMachine::Entries SharingTestMachine::deviceShare() const {
    return m_queue->sync([machine = m_machine] {
        Entries entries;
        const auto device =
            std::dynamic_pointer_cast<VirtioFileSystemDevice>(machine->directorySharingDevices().front());
        if (const auto* multiple = dynamic_cast<const MultipleDirectoryShare*>(device->share().get()))
            for (const auto& [name, directory] : multiple->directories())
                entries.emplace(name, std::make_pair(directory.url(), directory.isReadOnly()));
        return entries;
    });
}

}  // namespace pelko::helper::testing
