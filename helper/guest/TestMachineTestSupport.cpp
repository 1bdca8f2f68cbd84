/*
 * Installs a simulated macOS guest into a temporary folder, boots it and lets a test reach it.
 * Construction prepares the folder and the data home, installs, then makes the actual machine on a
 * serial queue and starts it if asked to. Starting and stopping are posted to that queue and
 * waited for, so neither may be called from the queue itself: it would hold up the very work it
 * waits for. Destruction stops the machine before the folder goes.
 */
#include "helper/guest/TestMachineTestSupport.h"

#include "platform/virt/DirectorySharingDevice.h"
#include "platform/virt/DiskImageStorageDeviceAttachment.h"
#include "platform/virt/GuestControl.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/virt/MacOSInstaller.h"
#include "platform/virt/RestoreImageFile.h"

#include <fstream>
#include <future>
#include <stdexcept>

namespace pelko::helper::testing {

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Turns an operation with a completion into a blocking call. A timeout throws, while a failure of
// the operation comes back in the Result, and callers that care use value(). The completion may be
// called once at most, as a promise takes a single value.
Result<void> waitFor(const std::function<void(Completion<void>)>& operation) {
    // Shared with the completion, so that one arriving after the timeout still finds its promise.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    operation([promise](Result<void> result) { promise->set_value(std::move(result)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("The machine did not finish its operation within 30 seconds.");
    return future.get();
}

// Builds the configuration, installs onto its disk and returns it, so that the test's own machine
// can later be made from the same files.
std::shared_ptr<VirtualMachineConfiguration> installedConfiguration(
    const fs::path& folder, const std::optional<MultipleDirectoryShare::Directories>& sharedDirectories) {
    const auto model = MacHardwareModel::simulated();
    auto platformConfiguration = std::make_shared<MacPlatformConfiguration>();
    platformConfiguration->setHardwareModel(model);
    platformConfiguration->setAuxiliaryStorage(MacAuxiliaryStorage::create(
        folder / "AuxiliaryStorage.bin", model, MacAuxiliaryStorage::InitializationOptions::none));
    const auto disk = folder / "disk.img";
    // resize_file needs an existing file, so an empty one is made first and then extended to 1
    // MiB, 1048576 bytes that read as zeros.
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
    auto graphics = std::make_shared<MacGraphicsDeviceConfiguration>();
    graphics->setDisplays({MacGraphicsDisplayConfiguration(640, 480, 80)});
    configuration->setGraphicsDevices({graphics});
    if (sharedDirectories) {
        auto sharing = std::make_shared<VirtioFileSystemDeviceConfiguration>(
            VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag);
        sharing->setShare(std::make_shared<MultipleDirectoryShare>(*sharedDirectories));
        configuration->setDirectorySharingDevices({sharing});
    }

    RestoreImageSpec spec;
    // A payload of 65536 bytes keeps the image small.
    spec.payloadSize = 64 << 10;
    const auto image = folder / "image.ipsw";
    RestoreImageFile::write(image, spec);
    // The install uses a machine and a queue of its own, apart from the ones the test gets.
    auto installer = std::make_shared<MacOSInstaller>(
        std::make_shared<VirtualMachine>(configuration, DispatchQueue::makeSerial("test.install")), image);
    waitFor([&](Completion<void> completion) { installer->install(std::move(completion)); }).value();
    return configuration;
}

}  // namespace

TestMachine::TestMachine() : TestMachine(Options{}) {}

TestMachine::TestMachine(Options options) {
    if (!m_folder.isValid())
        throw std::runtime_error("The test folder cannot be made.");
    const fs::path folder = m_folder.path().toStdString();
    fs::create_directories(folder / "data");
    // Set before the install and the start below, so that both already run with the test's data
    // folder.
    m_dataHome.emplace("XDG_DATA_HOME", (folder / "data").string());

    const auto configuration = installedConfiguration(folder, options.sharedDirectories);
    m_queue = DispatchQueue::makeSerial("pelkovm.helper.test");
    m_machine = std::make_shared<VirtualMachine>(configuration, m_queue);
    if (options.startNow)
        start();
}

void TestMachine::start() {
    const auto machine = m_machine;
    waitFor([&](Completion<void> completion) {
        // The block holds its own reference to the machine, because it may still run after a
        // timeout has thrown out of start().
        m_queue->async([machine, completion] { machine->start(completion); });
    }).value();
}

TestMachine::~TestMachine() {
    const auto machine = m_machine;
    try {
        waitFor([&](Completion<void> completion) {
            m_queue->async([machine, completion] {
                // Asked on the machine's queue, in order with its other work. A machine that
                // cannot stop completes at once, or the wait would last the full 30 seconds.
                if (machine->canStop())
                    machine->stop(completion);
                else
                    completion(Result<void>::success());
            });
        });
    } catch (const std::exception&) {
    }
    // Gives up this reference while the queue, the data home and the folder still exist.
    m_machine.reset();
}

fs::path TestMachine::guestRoot() const {
    // The running guest's working copy of its disk.
    return platform::GuestDiskStore::workingFolder(fs::path(m_folder.path().toStdString()) / "disk.img");
}

fs::path TestMachine::scratchPath(const std::string& name) const {
    return fs::path(m_folder.path().toStdString()) / name;
}

// Needs a running guest, since the control socket lies in the machine's runtime folder. The 30
// seconds bound the request.
nlohmann::json TestMachine::control(const nlohmann::json& request) const {
    const auto folder = m_machine->runtimeFolder();
    if (!folder)
        throw std::runtime_error("The machine runs no guest.");
    return sendGuestControlRequest(*folder / "control.sock", request, std::chrono::seconds(30)).answer;
}

}  // namespace pelko::helper::testing
