// The machine built from a real bundle (made by initVM): the devices in order, the network
// roads with their console lines, the folder rules, and every way the build refuses.
#include "kit/bundle/VMConfigurationBuilder.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "kit/bundle/VMError.h"
#include "platform/virt/BridgedNetworkInterface.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using namespace pelko::platform;
namespace fs = std::filesystem;

namespace {

// Gives null both for an index past the end and for a device of another type, so one ASSERT_TRUE
// covers both. The pointer belongs to the list's owner: the machine must outlive it.
template <typename T, typename List>
const T* deviceAt(const List& list, std::size_t index) {
    return index < list.size() ? dynamic_cast<const T*>(list[index].get()) : nullptr;
}

// Key → (path, read-only) of the one directory-sharing device.
std::map<std::string, std::pair<std::string, bool>> sharedDirectories(
    const VirtualMachineConfiguration& machine) {
    std::map<std::string, std::pair<std::string, bool>> result;
    // A missing device, or a share of another type, gives the same empty map as a share without
    // folders. A test that expects no folders must therefore check separately that the device is
    // there.
    const auto* device = deviceAt<VirtioFileSystemDeviceConfiguration>(machine.directorySharingDevices(), 0);
    if (!device)
        return result;
    const auto* share = dynamic_cast<const MultipleDirectoryShare*>(device->share().get());
    if (!share)
        return result;
    for (const auto& [key, directory] : share->directories())
        result[key] = {directory.url().string(), directory.isReadOnly()};
    return result;
}

// Gives each test a freshly created bundle and its loaded record. GoogleTest makes a new fixture
// for each test, so a test may change the record or damage the bundle's files without reaching the
// others.
class VMConfigurationBuilderTest : public ::testing::Test {
protected:
    VMConfigurationBuilderTest() {
        // Takes what initVM prints, so the creation's messages stay out of the test output.
        std::ostringstream out;
        VMController(folder.path())
            .initVM(folder.path() / "Dev.PelkoVM", std::nullopt,
                    smallInitOptions(writeRestoreImage(folder.path())), out);
        bundle = folder.path() / "Dev.PelkoVM";
        // Read through the store, so the tests start from the normalized record that a real start
        // would use, with the address the creation stored.
        config = VMConfigStore(VMFileLayout(bundle)).load();
    }

    // Builds from the record it is given, not from the one on disk: a test can try any values
    // without saving them. The defaults give a machine with a display, a console tied to nothing,
    // and the stored folders.
    std::shared_ptr<VirtualMachineConfiguration> build(
        const VMStoredConfig& record, bool headless = false, bool serial = false,
        const std::optional<RuntimeSharedFolderOverride>& runtime = {}) const {
        return VMConfigurationBuilder(VMFileLayout(bundle), record)
            .makeConfiguration(headless, serial, runtime);
    }
    // Creates the folder with any missing parents before giving its path, because the builder
    // refuses a shared folder that does not exist.
    std::string folderPath(const std::string& relative) const {
        const fs::path path = folder.path() / relative;
        fs::create_directories(path);
        return path.string();
    }

    BundleFolder folder;
    fs::path bundle;
    VMStoredConfig config;
};

}  // namespace

TEST_F(VMConfigurationBuilderTest, HoldsTheGuestsDevicesInOrder) {
    // One CPU is the lowest count validation accepts, so the build does not depend on how many the
    // host has. The memory is 1 GiB, a whole number of mebibytes as validation demands.
    config.cpus = 1;
    config.memoryBytes = 1ULL << 30;
    const auto machine = build(config);

    EXPECT_TRUE(dynamic_cast<const MacOSBootLoader*>(machine->bootLoader().get()));
    EXPECT_EQ(machine->cpuCount(), 1);
    EXPECT_EQ(machine->memorySize(), 1ULL << 30);
    const auto* platform = dynamic_cast<const MacPlatformConfiguration*>(machine->platform().get());
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->hardwareModel(), MacHardwareModel::simulated());
    // The bytes are compared with the stored file because the machine must keep the identity it
    // was created with; a newly made identifier would also be valid but would be another Mac to
    // the guest.
    EXPECT_EQ(platform->machineIdentifier().dataRepresentation().toStdString(),
              readText(bundle / "MachineIdentifier.bin"));
    ASSERT_TRUE(platform->auxiliaryStorage());
    EXPECT_EQ(platform->auxiliaryStorage()->url(), bundle / "AuxiliaryStorage.bin");

    // Only the first device is checked and the number is left open: a tools image found near the
    // test program or under the current directory would add a second one.
    const auto* disk = deviceAt<VirtioBlockDeviceConfiguration>(machine->storageDevices(), 0);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->blockDeviceIdentifier(), "macos-root");
    const auto* diskImage = dynamic_cast<const DiskImageStorageDeviceAttachment*>(disk->attachment().get());
    ASSERT_TRUE(diskImage);
    EXPECT_EQ(diskImage->url(), bundle / "disk.img");
    // The boot disk must be writable, unlike the tools image, which is attached read-only.
    EXPECT_FALSE(diskImage->isReadOnly());

    ASSERT_EQ(machine->networkDevices().size(), 1u);
    const auto* card = deviceAt<VirtioNetworkDeviceConfiguration>(machine->networkDevices(), 0);
    ASSERT_TRUE(card);
    EXPECT_TRUE(dynamic_cast<const NATNetworkDeviceAttachment*>(card->attachment().get()));
    // The stored address is optional; the comparison holds only if there is one and the card took
    // it over.
    EXPECT_EQ(card->macAddress().string(), config.macAddress);

    ASSERT_EQ(machine->serialPorts().size(), 1u);
    EXPECT_TRUE(deviceAt<VirtioConsoleDeviceSerialPortConfiguration>(machine->serialPorts(), 0));
    // The default build asks for no serial connection: the port exists, with no attachment.
    EXPECT_FALSE(machine->serialPorts()[0]->attachment());

    ASSERT_EQ(machine->graphicsDevices().size(), 1u);
    const auto* graphics = deviceAt<MacGraphicsDeviceConfiguration>(machine->graphicsDevices(), 0);
    ASSERT_TRUE(graphics);
    const std::vector<MacGraphicsDisplayConfiguration> displays{{2560, 1600, 110}};
    EXPECT_EQ(graphics->displays(), displays);
    ASSERT_EQ(machine->keyboards().size(), 1u);
    EXPECT_TRUE(deviceAt<USBKeyboardConfiguration>(machine->keyboards(), 0));
    ASSERT_EQ(machine->pointingDevices().size(), 1u);
    EXPECT_TRUE(deviceAt<USBScreenCoordinatePointingDeviceConfiguration>(machine->pointingDevices(), 0));

    ASSERT_EQ(machine->directorySharingDevices().size(), 1u);
    const auto* sharing =
        deviceAt<VirtioFileSystemDeviceConfiguration>(machine->directorySharingDevices(), 0);
    // Must come before the check for an empty map, as sharedDirectories returns an empty map for a
    // missing device too.
    ASSERT_TRUE(sharing);
    EXPECT_EQ(sharing->tag(), VirtioFileSystemDeviceConfiguration::macOSGuestAutomountTag);
    EXPECT_TRUE(sharedDirectories(*machine).empty())
        << "no folders still give the device, with an empty share";

    ASSERT_EQ(machine->audioDevices().size(), 2u);
    const auto* speaker = deviceAt<VirtioSoundDeviceConfiguration>(machine->audioDevices(), 0);
    const auto* microphone = deviceAt<VirtioSoundDeviceConfiguration>(machine->audioDevices(), 1);
    ASSERT_TRUE(speaker && microphone);
    // Both devices have the same type, so only the type of the stream tells the speaker from the
    // microphone. Swapping the two in the builder would make these casts give null.
    const auto* output = deviceAt<VirtioSoundDeviceOutputStreamConfiguration>(speaker->streams(), 0);
    const auto* input = deviceAt<VirtioSoundDeviceInputStreamConfiguration>(microphone->streams(), 0);
    ASSERT_TRUE(output && input);
    EXPECT_EQ(speaker->streams().size(), 1u);
    EXPECT_EQ(microphone->streams().size(), 1u);
    // A stream without a sink or a source would be a sound device that is connected to nothing on
    // the host.
    EXPECT_TRUE(output->sink());
    EXPECT_TRUE(input->source());

    ASSERT_EQ(machine->socketDevices().size(), 1u);
    EXPECT_TRUE(deviceAt<VirtioSocketDeviceConfiguration>(machine->socketDevices(), 0));
}

TEST_F(VMConfigurationBuilderTest, HeadlessLeavesOutOnlyDisplayAndInput) {
    // The two flags are headless and serial, in that order. Setting both shows that they do not
    // get in each other's way: display, keyboard and pointer go, while the console gains its
    // attachment.
    const auto machine = build(config, true, true);
    EXPECT_TRUE(machine->graphicsDevices().empty());
    EXPECT_TRUE(machine->keyboards().empty());
    EXPECT_TRUE(machine->pointingDevices().empty());
    // The remaining devices are counted too, so that a device moved by mistake into the builder's
    // display block is noticed.
    EXPECT_EQ(machine->networkDevices().size(), 1u);
    EXPECT_EQ(machine->directorySharingDevices().size(), 1u);
    EXPECT_EQ(machine->audioDevices().size(), 2u);
    EXPECT_EQ(machine->socketDevices().size(), 1u);
    ASSERT_EQ(machine->serialPorts().size(), 1u);
    const auto* console =
        dynamic_cast<const FileHandleSerialPortAttachment*>(machine->serialPorts()[0]->attachment().get());
    ASSERT_TRUE(console) << "the console is tied to this process's standard streams";
    // Reading is what the guest receives and writing is what it prints; if the two were swapped,
    // the console would fail both ways.
    EXPECT_EQ(console->fileHandleForReading(), STDIN_FILENO);
    EXPECT_EQ(console->fileHandleForWriting(), STDOUT_FILENO);
}

TEST_F(VMConfigurationBuilderTest, NetworkModesPrintTheirLines) {
    // Interface names differ from host to host, so the expected lines are made from the same list
    // that the builder asks for.
    const auto interfaces = BridgedNetworkInterface::networkInterfaces();
    // Joined just as the builder does it: two interfaces en0 and en1 give "en0, en1", and none
    // gives an empty text.
    std::string available;
    for (const auto& interface : interfaces)
        available += (available.empty() ? "" : ", ") + interface.identifier();
    // Empty on a host without a suitable interface; the cases that need one are then skipped.
    const std::optional<std::string> present =
        interfaces.empty() ? std::nullopt : std::optional(interfaces.front().identifier());
    const std::string missing = "pelko-missing0";

    // An empty text means something different in each field: empty lines are not compared at all,
    // while an empty error says that the build must succeed. The case with the name in capitals
    // shows that interface names are matched exactly.
    struct Case {
        const char* what;
        std::optional<NetworkConfig> network;
        std::string lines;
        std::string error;  // empty: builds
        bool needsInterface = false;
    } cases[] = {
        {"no network settings", std::nullopt,
         "[VMConfigurationBuilder] Network mode: nat\n[VMConfigurationBuilder] Using NAT networking\n", ""},
        {"NAT with an interface named", NetworkConfig{NetworkMode::nat, missing},
         "[VMConfigurationBuilder] Network mode: nat\n[VMConfigurationBuilder] Using NAT networking\n", ""},
        {"bridged to a present interface", NetworkConfig{NetworkMode::bridged, present},
         "[VMConfigurationBuilder] Network mode: bridged\n"
         "[VMConfigurationBuilder] Attempting bridged networking with interface: " +
             present.value_or("") +
             "\n"
             "[VMConfigurationBuilder] Available interfaces: " +
             available +
             "\n"
             "[VMConfigurationBuilder] Found interface " +
             present.value_or("") +
             ", creating bridged attachment\n"
             "[VMConfigurationBuilder] Successfully created bridged attachment\n",
         "", true},
        {"bridged to a missing interface", NetworkConfig{NetworkMode::bridged, missing},
         "[VMConfigurationBuilder] Network mode: bridged\n"
         "[VMConfigurationBuilder] Attempting bridged networking with interface: " +
             missing + "\n[VMConfigurationBuilder] Available interfaces: " + available + "\n",
         "Bridged network interface '" + missing + "' is not available on this computer."},
        {"bridged to a present interface in other case",
         NetworkConfig{NetworkMode::bridged,
                       QString::fromStdString(present.value_or("")).toUpper().toStdString()},
         "",
         "Bridged network interface '" +
             QString::fromStdString(present.value_or("")).toUpper().toStdString() +
             "' is not available on this computer.",
         true},
        {"bridged without an interface", NetworkConfig{NetworkMode::bridged, std::nullopt},
         "[VMConfigurationBuilder] Network mode: bridged\n"
         "[VMConfigurationBuilder] Attempting bridged networking with interface: nil\n"
         "[VMConfigurationBuilder] Available interfaces: " +
             available + "\n",
         "Bridged networking requires a selected host network interface."},
        {"bridged with an empty interface", NetworkConfig{NetworkMode::bridged, ""}, "",
         "Bridged networking requires a selected host network interface."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without an interface the expected texts of these cases would be built from an empty name
        // and prove nothing, so the case is reported as skipped.
        if (c.needsInterface && !present) {
            std::cout << "[ SKIPPED  ] " << c.what << ": this host has no network interface but loopback\n";
            continue;
        }
        VMStoredConfig record = config;
        record.networkConfig = c.network;
        // The lines reach standard output through the console writer that every program installs
        // (the tests' main too).
        std::shared_ptr<VirtualMachineConfiguration> machine;
        // Stays empty when the build succeeds, so the one comparison below covers success and
        // refusal alike.
        std::string failure;
        ::testing::internal::CaptureStdout();
        try {
            // A refusal is caught here and not left to end the test, so the capture is closed
            // either way and the lines printed before the refusal can be compared.
            machine = build(record);
        } catch (const VMError& error) {
            failure = error.message();
        }
        // Ends the capture before the first check; otherwise the message of a failed check would
        // land in the captured text and not on the console.
        const std::string lines = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, c.error);
        if (!c.lines.empty()) {
            EXPECT_EQ(lines, c.lines);
        }
        // A refused case has no machine; its sentence and lines have been compared already.
        if (!machine)
            continue;
        const auto& attachment = machine->networkDevices().at(0)->attachment();
        // Expects a bridge only for mode bridged. The case of NAT with an interface named must end
        // in the other branch, which shows that the leftover name has no effect.
        if (c.network && c.network->mode == NetworkMode::bridged) {
            const auto* bridge = dynamic_cast<const BridgedNetworkDeviceAttachment*>(attachment.get());
            ASSERT_TRUE(bridge);
            // The first interface is the one whose identifier the bridged case stores, so the
            // whole description is compared and not just its name.
            EXPECT_EQ(bridge->interface(), interfaces.front());
        } else {
            EXPECT_TRUE(dynamic_cast<const NATNetworkDeviceAttachment*>(attachment.get()));
        }
    }
}

TEST_F(VMConfigurationBuilderTest, AStoredAddressThatDoesNotParseIsIgnored) {
    // The first text has five groups where an address needs six, the second is no address at all,
    // and the third is empty. None of them may stop the build.
    for (const std::string text : {"7a:1c:00:9e:42", "not an address", ""}) {
        SCOPED_TRACE(text);
        VMStoredConfig record = config;
        record.macAddress = text;
        const auto machine = build(record);
        // The card falls back to an address of its own. Locally administered means that the bit
        // 0x02 of the first byte is set, which marks an address not assigned by a hardware maker.
        EXPECT_TRUE(machine->networkDevices().at(0)->macAddress().isLocallyAdministered());
    }
    VMStoredConfig record = config;
    // Capitals are accepted when parsing, and the address comes back in lower case: the card holds
    // the address itself and not the text it was read from.
    record.macAddress = "7A:1C:00:9E:42:B5";
    EXPECT_EQ(build(record)->networkDevices().at(0)->macAddress().string(), "7a:1c:00:9e:42:b5");
}

TEST_F(VMConfigurationBuilderTest, SharesTheFoldersOfTheFirstRuleThatApplies) {
    // Three folders share the last name Projects under different parents, and one is really called
    // Projects-2. The guest sees only the last name, so these are the paths that force the builder
    // to find distinct keys.
    const std::string a = folderPath("a/Projects"), b = folderPath("b/Projects"),
                      c = folderPath("c/Projects"), c2 = folderPath("c/Projects-2"),
                      docs = folderPath("Docs"), legacy = folderPath("Legacy");
    using Folders = std::map<std::string, std::pair<std::string, bool>>;
    // Gives each entry a new identifier, so the rows need only a path and the read-only flag.
    const auto listed = [](std::vector<std::pair<std::string, bool>> folders) {
        std::vector<SharedFolderConfig> list;
        for (const auto& [path, readOnly] : folders)
            list.push_back({QUuid::createUuid(), path, readOnly});
        return list;
    };
    // With three folders called Projects, the later ones become Projects-2 and Projects-3 in list
    // order. When a real Projects-2 is in the list, it keeps its name although it comes last, and
    // the second Projects moves on to Projects-3.
    struct Case {
        const char* what;
        std::vector<SharedFolderConfig> list;
        std::optional<std::string> legacyPath;
        std::optional<RuntimeSharedFolderOverride> runtime;
        Folders expected;
    } cases[] = {
        {"nothing to share", {}, std::nullopt, std::nullopt, {}},
        {"the stored list",
         listed({{docs, true}, {a, false}}),
         legacy,
         std::nullopt,
         {{"Docs", {docs, true}}, {"Projects", {a, false}}}},
        {"the legacy folder when the list is empty", {}, legacy, std::nullopt, {{"Legacy", {legacy, true}}}},
        {"a runtime folder replaces the list",
         listed({{docs, false}}),
         legacy,
         RuntimeSharedFolderOverride{a, false},
         {{"Projects", {a, false}}}},
        {"three folders of one name",
         listed({{a, false}, {b, true}, {c, false}}),
         std::nullopt,
         std::nullopt,
         {{"Projects", {a, false}}, {"Projects-2", {b, true}}, {"Projects-3", {c, false}}}},
        {"a generated name meets a real one",
         listed({{a, false}, {b, false}, {c2, true}}),
         std::nullopt,
         std::nullopt,
         {{"Projects", {a, false}}, {"Projects-3", {b, false}}, {"Projects-2", {c2, true}}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        VMStoredConfig record = config;
        record.sharedFolders = row.list;
        record.sharedFolderPath = row.legacyPath;
        // True in each row, so the legacy folder must come out read-only. The listed and runtime
        // folders marked false show that this flag does not spill over to them.
        record.sharedFolderReadOnly = true;
        // The expected value is a map ordered by key, so the rows check names, paths and flags but
        // not the order in which folders were added.
        EXPECT_EQ(sharedDirectories(*build(record, false, false, row.runtime)), row.expected);
        EXPECT_EQ(record.sharedFolders, row.list) << "the record is not changed";
    }
}

TEST_F(VMConfigurationBuilderTest, EachFailureGivesItsSentence) {
    const fs::path hardwareModel = bundle / "HardwareModel.bin";
    const fs::path identifier = bundle / "MachineIdentifier.bin";
    // The original bytes are kept because some cases overwrite or delete these files, and each
    // following case needs a whole bundle.
    const std::string modelBytes = readText(hardwareModel);
    const std::string identifierBytes = readText(identifier);
    const std::string gone = folderPath("Gone");
    // The change may alter the record, the bundle's files or both. A case has either a sentence,
    // for a VMError, or a check on the type of an error that the builder passes on unchanged.
    struct Case {
        const char* what;
        std::function<void(VMStoredConfig&)> change;
        std::string message;  // the VMError's sentence; empty for a passed-through error
        std::function<bool(const std::exception&)> passedThrough = nullptr;
    } cases[] = {
        {"no hardware model file", [&](VMStoredConfig&) { fs::remove(hardwareModel); }, "",
         [](const std::exception& e) { return dynamic_cast<const FileSystemError*>(&e) != nullptr; }},
        {"a hardware model that does not decode",
         [&](VMStoredConfig&) { writeText(hardwareModel, "garbage"); },
         "Failed to decode hardware model at " + hardwareModel.string() + "."},
        {"a hardware model for newer hardware",
         [&](VMStoredConfig&) {
             // One version above the host's own: the model decodes well but is not supported, so
             // it must get a different sentence from garbage bytes.
             writeText(hardwareModel, MacHardwareModel::simulated(MacHardwareModel::hostPlatformVersion() + 1)
                                          .dataRepresentation()
                                          .toStdString());
         },
         "Hardware model stored at " + hardwareModel.string() + " is not supported on this host."},
        {"a machine identifier that does not decode",
         [&](VMStoredConfig&) { writeText(identifier, "garbage"); },
         "Failed to decode machine identifier at " + identifier.string() + "."},
        {"no disk image", [&](VMStoredConfig&) { fs::rename(bundle / "disk.img", bundle / "moved.img"); }, "",
         [](const std::exception& e) {
             // The type alone would not be enough, as the platform uses VirtError for other
             // failures; the code shows that the disk image was the reason.
             const auto* error = dynamic_cast<const VirtError*>(&e);
             return error && error->code() == VirtError::Code::invalidDiskImage;
         }},
        {"a deleted shared folder",
         [&](VMStoredConfig& c) {
             // The folder existed when the test began and disappears only now, like one that a
             // person deletes after adding it to the VM.
             c.sharedFolders = {{QUuid::createUuid(), gone, false}};
             fs::remove(gone);
         },
         "Shared folder path '" + gone + "' does not exist or is not a directory."},
        {"a legacy shared folder that is a file",
         [&](VMStoredConfig& c) { c.sharedFolderPath = (bundle / "config.json").string(); },
         "Shared folder path '" + (bundle / "config.json").string() +
             "' does not exist or is not a directory."},
        {"no CPU", [](VMStoredConfig& c) { c.cpus = 0; },
         "Invalid VM configuration: The virtual CPU count 0 is below the minimum of 1."},
        {"more CPUs than the host has",
         [](VMStoredConfig& c) { c.cpus = VirtualMachineConfiguration::maximumAllowedCPUCount() + 1; },
         "Invalid VM configuration: The virtual CPU count " +
             std::to_string(VirtualMachineConfiguration::maximumAllowedCPUCount() + 1) +
             " exceeds the maximum of " +
             std::to_string(VirtualMachineConfiguration::maximumAllowedCPUCount()) + " on this host."},
        {"a CPU count past any host's", [](VMStoredConfig& c) { c.cpus = INT64_MAX; },
         "Invalid VM configuration: The virtual CPU count 9223372036854775807 exceeds the maximum of " +
             std::to_string(VirtualMachineConfiguration::maximumAllowedCPUCount()) + " on this host."},
        {"the most negative CPU count", [](VMStoredConfig& c) { c.cpus = INT64_MIN; },
         "Invalid VM configuration: The virtual CPU count -9223372036854775808 is below the minimum of 1."},
        {"memory that is not whole mebibytes", [](VMStoredConfig& c) { c.memoryBytes = (1ULL << 30) + 1; },
         "Invalid VM configuration: The memory size 1073741825 bytes is not a whole number of mebibytes."},
    };
    // The extreme CPU counts must appear in the sentence unchanged: INT64_MAX cut to 32 bits would
    // turn into -1 and be reported as too low. The memory case is 1073741824 + 1 bytes, a single
    // byte past 1024 whole mebibytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VMStoredConfig record = config;
        c.change(record);
        try {
            build(record);
            ADD_FAILURE() << "built";
        } catch (const VMError& error) {
            // A case that expects a passed-through error has an empty message, so a VMError thrown
            // there by mistake fails this comparison.
            EXPECT_EQ(error.message(), c.message);
        } catch (const std::exception& error) {
            // For a case that expects a sentence, passedThrough is empty and tests as false, so an
            // error of another type fails here and does not end the loop.
            EXPECT_TRUE(c.passedThrough && c.passedThrough(error)) << error.what();
        }
        // Written back after each case, whether or not it touched the files, which also recreates
        // the hardware model file that the first case deletes.
        writeText(hardwareModel, modelBytes);
        writeText(identifier, identifierBytes);
        // The disk was renamed and not deleted, so the same image can be put back here.
        if (fs::exists(bundle / "moved.img"))
            fs::rename(bundle / "moved.img", bundle / "disk.img");
        // Building the unchanged record shows that the repair worked; without it, damage left by
        // one case could look like the failure the next one expects.
        EXPECT_NO_THROW(build(config)) << "the bundle is whole again";
    }
}

TEST_F(VMConfigurationBuilderTest, FindsTheGuestToolsImageInItsThreePlaces) {
    // The application lies one level down in "apps", so the place beside it is that folder and
    // differs from both the resources and the working folder.
    const fs::path application = folder.path() / "apps" / "PelkoVM.app";
    const fs::path resources = application / "Contents" / "Resources";
    const fs::path current = folder.path() / "work";
    fs::create_directories(resources);
    fs::create_directories(current / "build" / "xcode");
    const MainBundle mainBundle(application);
    // Where two images are present, the one with the lower rank is there to be passed over: the
    // rows check the order of the search and not only that each place is looked at.
    struct Case {
        const char* what;
        std::vector<fs::path> present;
        std::optional<fs::path> found;
    } cases[] = {
        {"nowhere", {}, std::nullopt},
        {"under the build folder",
         {current / "build/xcode/PelkoTools.dmg"},
         current / "build/xcode/PelkoTools.dmg"},
        {"beside the application",
         {folder.path() / "apps/PelkoTools.dmg", current / "build/xcode/PelkoTools.dmg"},
         folder.path() / "apps/PelkoTools.dmg"},
        {"among the resources",
         {resources / "PelkoTools.dmg", folder.path() / "apps/PelkoTools.dmg"},
         resources / "PelkoTools.dmg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& path : c.present)
            writeText(path, "image");
        EXPECT_EQ(VMConfigurationBuilder::findPelkoToolsDMG(mainBundle, current), c.found);
        // Removed again so that the next row finds only its own images.
        for (const auto& path : c.present)
            fs::remove(path);
    }
}

TEST_F(VMConfigurationBuilderTest, AttachesTheGuestToolsImageReadOnlyAfterTheBootDisk) {
    const fs::path work = folder.path() / "work";
    fs::create_directories(work / "build" / "xcode");
    writeText(work / "build/xcode/PelkoTools.dmg", "image");
    // The current directory belongs to the whole process, so it is remembered here and set back
    // below.
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    // Asked from the finder and not written down as the path made above, because an image in or
    // beside the test program's own bundle would come first.
    const auto expected = VMConfigurationBuilder::findPelkoToolsDMG(MainBundle::current(), work);
    // Must run while the current directory is the prepared folder, since the builder looks it up
    // during the build.
    const auto machine = build(config);
    // Set back before the first assertion: a failed ASSERT leaves the test at once and would keep
    // later tests in this folder.
    fs::current_path(previous);

    ASSERT_TRUE(expected);
    // Exactly two devices: the image is attached once, even if it could be found in several
    // places.
    ASSERT_EQ(machine->storageDevices().size(), 2u);
    EXPECT_TRUE(deviceAt<VirtioBlockDeviceConfiguration>(machine->storageDevices(), 0));
    const auto* usb = deviceAt<USBMassStorageDeviceConfiguration>(machine->storageDevices(), 1);
    ASSERT_TRUE(usb);
    const auto* image = dynamic_cast<const DiskImageStorageDeviceAttachment*>(usb->attachment().get());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->url(), *expected);
    EXPECT_TRUE(image->isReadOnly());
}
