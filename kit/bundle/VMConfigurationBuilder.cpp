// The device set of a macOS guest, in the order the machine presents it, from one bundle.
#include "kit/bundle/VMConfigurationBuilder.h"

#include "kit/bundle/MachineFiles.h"
#include "kit/bundle/RegularBundleFile.h"
#include "kit/bundle/SharedDirectoryKeys.h"
#include "kit/bundle/VMError.h"
#include "platform/text/TerminalText.h"
#include "platform/virt/BridgedNetworkInterface.h"
#include "platform/virt/VirtError.h"

#include <QLoggingCategory>
#include <QString>

#include <unistd.h>

#include <string>
#include <vector>

namespace pelko::kit {

namespace fs = std::filesystem;
using namespace pelko::platform;

namespace {

// The network lines are console output: a person starting a VM from the terminal watches them.
Q_LOGGING_CATEGORY(builderConsole, "pelkovm.configuration.stdout")

// Escaped, since the record names the interface: a bundle from someone else may put anything there.
void print(const std::string& line) {
    // The text is escaped once, by terminalSafeText; noquote keeps Qt from adding quotation marks
    // and escaping it again.
    qCInfo(builderConsole).noquote() << QString::fromStdString("[VMConfigurationBuilder] " +
                                                               terminalSafeText(line));
}

// The common form of a folder to share, whether it comes from the runtime override, the stored
// list or the single legacy path.
struct Folder {
    std::string path;
    bool readOnly;
};

// The two loaders get absolute paths, so a sentence that names one of these files gives its full
// place even when the bundle was opened by a relative path. Their errors pass through to the
// caller of makeConfiguration.
std::shared_ptr<MacPlatformConfiguration> makePlatform(const VMFileLayout& layout) {
    auto platform = std::make_shared<MacPlatformConfiguration>();
    platform->setHardwareModel(loadHardwareModel(fs::absolute(layout.hardwareModelURL())));
    platform->setMachineIdentifier(loadMachineIdentifier(fs::absolute(layout.machineIdentifierURL())));
    platform->setAuxiliaryStorage(std::make_shared<MacAuxiliaryStorage>(layout.auxiliaryStorageURL()));
    return platform;
}

// The boot disk comes first and is writable; the tools image, if one is found, follows as a
// read-only USB disk. A missing image is no error: the machine then has one storage device.
VirtualMachineConfiguration::List<StorageDeviceConfiguration> makeStorage(const fs::path& bootDiskURL) {
    auto bootDisk = std::make_shared<VirtioBlockDeviceConfiguration>(
        std::make_shared<DiskImageStorageDeviceAttachment>(bootDiskURL, false));
    bootDisk->setBlockDeviceIdentifier("macos-root");
    VirtualMachineConfiguration::List<StorageDeviceConfiguration> devices{bootDisk};

    // With the error argument, a current directory that cannot be read gives an empty path and
    // does not throw, so looking for an optional image cannot stop a start.
    std::error_code error;
    const auto toolsImage =
        VMConfigurationBuilder::findPelkoToolsDMG(MainBundle::current(), fs::current_path(error));
    if (toolsImage)
        devices.push_back(std::make_shared<USBMassStorageDeviceConfiguration>(
            std::make_shared<DiskImageStorageDeviceAttachment>(*toolsImage, true)));
    return devices;
}

// Matches the stored identifier exactly, upper and lower case included, against the interfaces the
// host has now. Both lines are printed before anything is refused, so a person whose start fails
// still sees which names could be chosen.
std::shared_ptr<NetworkDeviceAttachment> bridgedAttachment(const std::optional<std::string>& identifier) {
    print("Attempting bridged networking with interface: " + identifier.value_or("nil"));
    const auto interfaces = BridgedNetworkInterface::networkInterfaces();
    std::string available;
    for (const auto& interface : interfaces)
        available += (available.empty() ? "" : ", ") + interface.identifier();
    print("Available interfaces: " + available);
    // A missing and an empty identifier are the same case here: no interface was chosen. It gets
    // its own sentence, so nobody reads that interface '' is not available.
    if (!identifier || identifier->empty())
        throw VMError("Bridged networking requires a selected host network interface.");
    for (const auto& interface : interfaces) {
        if (interface.identifier() != *identifier)
            continue;
        print("Found interface " + *identifier + ", creating bridged attachment");
        auto attachment = std::make_shared<BridgedNetworkDeviceAttachment>(interface);
        print("Successfully created bridged attachment");
        return attachment;
    }
    throw VMError("Bridged network interface '" + *identifier + "' is not available on this computer.");
}

// Only a stored network setting with mode bridged leads to bridging. A record without network
// settings gets NAT, and so does one with mode nat that still names an interface; that name is
// then ignored.
std::shared_ptr<NetworkDeviceConfiguration> makeNetworkDevice(const VMStoredConfig& config) {
    auto device = std::make_shared<VirtioNetworkDeviceConfiguration>();
    const bool bridged = config.networkConfig && config.networkConfig->mode == NetworkMode::bridged;
    print(std::string("Network mode: ") + (bridged ? "bridged" : "nat"));
    if (bridged) {
        device->setAttachment(bridgedAttachment(config.networkConfig->bridgeInterfaceIdentifier));
    } else {
        print("Using NAT networking");
        device->setAttachment(std::make_shared<NATNetworkDeviceAttachment>());
    }
    // An address that does not parse is left to the card's own, as if none were stored.
    if (config.macAddress)
        if (const auto address = MACAddress::fromString(*config.macAddress))
            device->setMacAddress(*address);
    return device;
}

// Picks one source and never mixes them: the runtime folder if given, else the stored list, else
// the legacy path. With a list of Docs and a legacy path Legacy, only Docs is shared; Legacy
// counts only when the list is empty.
std::vector<Folder> foldersToShare(const VMStoredConfig& config,
                                   const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) {
    if (runtimeSharedFolder)
        return {{runtimeSharedFolder->path, runtimeSharedFolder->readOnly}};
    std::vector<Folder> folders;
    for (const auto& folder : config.sharedFolders)
        folders.push_back({folder.path, folder.readOnly});
    if (folders.empty() && config.sharedFolderPath)
        folders.push_back({*config.sharedFolderPath, config.sharedFolderReadOnly});
    return folders;
}

// Checks all folders first, then names them together, because a key can depend on the other
// folders. For two folders called Projects and one called Projects-2, the keys are Projects,
// Projects-3 and Projects-2. An empty list gives a device with an empty share.
std::shared_ptr<DirectorySharingDeviceConfiguration> makeSharingDevice(const std::vector<Folder>& folders) {
    std::vector<std::string> paths;
    for (const auto& folder : folders) {
        // The error argument turns a failed lookup, such as a folder that may not be searched,
        // into a plain false, so it is refused with the same sentence as a missing one.
        std::error_code error;
        if (!fs::is_directory(folder.path, error))
            throw VMError("Shared folder path '" + folder.path + "' does not exist or is not a directory.");
        paths.push_back(folder.path);
    }
    const std::vector<std::string> keys = sharedDirectoryKeys(paths);
    MultipleDirectoryShare::Directories directories;
    // keys[index] belongs to folders[index], so both lists must keep the same order. The keys must
    // also differ, since insert_or_assign would let a later folder replace an earlier one.
    for (std::size_t index = 0; index < folders.size(); ++index)
        directories.insert_or_assign(
            keys[index], SharedDirectory(fs::absolute(folders[index].path), folders[index].readOnly));
    // A macOS guest mounts a share with this tag by itself; with another tag, someone would have
    // to mount it by hand inside the guest.
    auto device = std::make_shared<VirtioFileSystemDeviceConfiguration>(
        VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag);
    device->setShare(std::make_shared<MultipleDirectoryShare>(std::move(directories)));
    return device;
}

// Speaker and microphone are two devices with one stream each, in this order.
VirtualMachineConfiguration::List<AudioDeviceConfiguration> makeSound() {
    auto output = std::make_shared<VirtioSoundDeviceOutputStreamConfiguration>();
    output->setSink(std::make_shared<HostAudioOutputStreamSink>());
    auto speaker = std::make_shared<VirtioSoundDeviceConfiguration>();
    speaker->setStreams({output});

    auto input = std::make_shared<VirtioSoundDeviceInputStreamConfiguration>();
    input->setSource(std::make_shared<HostAudioInputStreamSource>());
    auto microphone = std::make_shared<VirtioSoundDeviceConfiguration>();
    microphone->setStreams({input});
    return {speaker, microphone};
}

}  // namespace

std::shared_ptr<VirtualMachineConfiguration> VMConfigurationBuilder::makeConfiguration(
    bool headless, bool connectSerialToStandardIO,
    const std::optional<RuntimeSharedFolderOverride>& runtimeSharedFolder) const {
    // Comes before the loaders and the disk attachment open anything in the bundle, and before the
    // first network line is printed.
    requireRegularMachineFiles(m_layout);
    auto configuration = std::make_shared<VirtualMachineConfiguration>();
    configuration->setBootLoader(std::make_shared<MacOSBootLoader>());
    // Out-of-range values are left for validation to name as given.
    configuration->setCpuCount(m_storedConfig.cpus);
    configuration->setMemorySize(m_storedConfig.memoryBytes);
    configuration->setPlatform(makePlatform(m_layout));
    configuration->setStorageDevices(makeStorage(m_bootDiskURL.value_or(m_layout.diskURL())));
    configuration->setNetworkDevices({makeNetworkDevice(m_storedConfig)});

    // The port is always present; without an attachment the guest has a console that leads nowhere
    // on the host.
    auto serialPort = std::make_shared<VirtioConsoleDeviceSerialPortConfiguration>();
    if (connectSerialToStandardIO)
        serialPort->setAttachment(
            std::make_shared<FileHandleSerialPortAttachment>(STDIN_FILENO, STDOUT_FILENO));
    configuration->setSerialPorts({serialPort});

    if (!headless) {
        auto graphics = std::make_shared<MacGraphicsDeviceConfiguration>();
        // Width and height in pixels, then pixels per inch.
        graphics->setDisplays({MacGraphicsDisplayConfiguration(2560, 1600, 110)});
        configuration->setGraphicsDevices({graphics});
        configuration->setKeyboards({std::make_shared<USBKeyboardConfiguration>()});
        configuration->setPointingDevices(
            {std::make_shared<USBScreenCoordinatePointingDeviceConfiguration>()});
    }

    // The device is added even when there is nothing to share, so the guest's set of devices does
    // not change with the folder list.
    configuration->setDirectorySharingDevices(
        {makeSharingDevice(foldersToShare(m_storedConfig, runtimeSharedFolder))});
    configuration->setAudioDevices(makeSound());
    configuration->setSocketDevices({std::make_shared<VirtioSocketDeviceConfiguration>()});

    // Only validation is wrapped: a count of 0 CPUs becomes "Invalid VM configuration: The virtual
    // CPU count 0 is below the minimum of 1." A VirtError from the disk attachment arises earlier,
    // outside this block, and reaches the caller unchanged.
    try {
        configuration->validate();
    } catch (const VirtError& error) {
        throw VMError("Invalid VM configuration: " + error.message());
    }
    return configuration;
}

// The current directory is passed in rather than read here, so a caller can search from a folder
// of its choice. An empty result means there is no image, which is not an error.
std::optional<fs::path> VMConfigurationBuilder::findPelkoToolsDMG(const MainBundle& mainBundle,
                                                                  const fs::path& currentDirectory) {
    if (auto resource = mainBundle.urlForResource("PelkoTools", "dmg"))
        return resource;
    std::error_code error;
    // For a main bundle at /apps/PelkoVM.app the first candidate is /apps/PelkoTools.dmg. A folder
    // of that name is passed over, and a candidate that cannot be looked at counts as absent.
    for (const fs::path& candidate : {mainBundle.bundleURL().parent_path() / "PelkoTools.dmg",
                                      currentDirectory / "build" / "xcode" / "PelkoTools.dmg"})
        if (fs::is_regular_file(candidate, error))
            return candidate;
    return std::nullopt;
}

}  // namespace pelko::kit
