// Creating bundles from tiny restore images of the simulated machine: what a new bundle
// holds, and that every refusal gives its sentence and leaves nothing behind.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/MachineFiles.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "kit/bundle/VMError.h"
#include "platform/virt/MACAddress.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <sstream>

using namespace pelko::kit;
using namespace pelko::kit::testing;
using pelko::platform::MACAddress;
using pelko::platform::MacHardwareModel;
namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary folder with a small restore image. The library folder VMs is
// named but not made, so tests can see whether creating a bundle makes it and whether a failure
// removes it again.
class VMControllerCreate : public ::testing::Test {
protected:
    // The controller and the image both use the folder's path, so the folder must stay declared
    // before them: members are initialised in the order of their declaration.
    VMControllerCreate() : controller(folder.path() / "VMs"), image(writeRestoreImage(folder.path())) {}

    // The printed lines.
    std::string create(const fs::path& bundle, const std::optional<std::string>& preferredName,
                       const InitOptions& options) {
        // Collects the output in a string. Exceptions from initVM pass through, and the tests of
        // refusals depend on that.
        std::ostringstream out;
        controller.initVM(bundle, preferredName, options, out);
        return out.str();
    }

    BundleFolder folder;
    VMController controller;
    fs::path image;
};

}  // namespace

// Follows one creation through its printed lines, its files and its stored config. The options
// differ from one another, 2 CPUs, 3 GiB and 24 GiB, so that swapped values would be noticed.
TEST_F(VMControllerCreate, MakesEveryFileOfANewBundle) {
    fs::create_directories(folder.path() / "share" / "Projects");
    InitOptions options = smallInitOptions(image);
    options.cpus = 2;
    options.memoryGiB = 3;
    options.diskGiB = 24;
    // The extra dot must be gone from the stored path, which shows that the path is standardised
    // before it is saved.
    options.sharedFolderPath = (folder.path() / "share" / "." / "Projects").string();
    options.sharedFolderWritable = true;
    const QUuid id = QUuid::createUuid();
    // Ends in a parent step, so the stored path should be the share folder itself. The id and the
    // read-only flag have to come through unchanged.
    options.sharedFolders = {{id, (folder.path() / "share" / "Projects" / "..").string(), true}};
    options.networkConfig = NetworkConfig{NetworkMode::bridged, "eth9"};

    const fs::path bundle = folder.path() / "VMs" / "Sequoia.PelkoVM";
    std::ostringstream out;
    // Goes through the call that takes a name, so the path made from that name is tested along
    // with the creation.
    controller.initVMForName("Sequoia", options, out);
    // The whole output is compared, so a change to a line, its order or its line end has to be
    // made here as well.
    EXPECT_EQ(out.str(), "Initialized macOS VM 'Sequoia' at " + bundle.string() +
                             ".\n"
                             "Restore image: " +
                             image.string() +
                             "\n"
                             "Hardware model saved to " +
                             (bundle / "HardwareModel.bin").string() +
                             "\n"
                             "Disk size: 24 GiB, Memory: 3 GiB, vCPUs: 2\n");

    // Reads the file back, which tests the written form and that the model came from the image.
    EXPECT_EQ(loadHardwareModel(bundle / "HardwareModel.bin"), MacHardwareModel::simulated());
    EXPECT_NO_THROW(loadMachineIdentifier(bundle / "MachineIdentifier.bin"));
    EXPECT_TRUE(fs::is_regular_file(bundle / "AuxiliaryStorage.bin"));
    EXPECT_TRUE(fs::is_directory(bundle / "Snapshots"));
    EXPECT_TRUE(fs::is_empty(bundle / "Snapshots"));
    // A set, because the folder is listed in no fixed order. Comparing it whole also catches a
    // file that should not be there.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "disk.img", "HardwareModel.bin",
                                            "MachineIdentifier.bin", "AuxiliaryStorage.bin", "Snapshots"}));

    EXPECT_EQ(fs::status(bundle).permissions(), fs::perms::owner_all) << "the guest's data is private";
    EXPECT_EQ(fs::status(bundle / "Snapshots").permissions(), fs::perms::owner_all);
    // The plain stat call is used because std::filesystem gives the length of a file but not the
    // blocks it occupies.
    struct stat disk {};
    ASSERT_EQ(::stat((bundle / "disk.img").c_str(), &disk), 0);
    EXPECT_EQ(std::uint64_t(disk.st_size), 24ULL << 30);
    // st_blocks counts units of 512 bytes. A disk 24 GiB long must occupy less than 1 MiB, which
    // allows for the file system's own bookkeeping while catching a disk that was written out.
    EXPECT_LT(std::uint64_t(disk.st_blocks) * 512, 1ULL << 20) << "the disk image is sparse";

    const VMStoredConfig config = VMConfigStore(VMFileLayout(bundle)).load();
    EXPECT_EQ(config.version, 1);
    EXPECT_EQ(config.cpus, 2);
    EXPECT_EQ(config.memoryBytes, 3ULL << 30);
    EXPECT_EQ(config.diskBytes, 24ULL << 30);
    EXPECT_EQ(config.restoreImagePath, image.string());
    EXPECT_EQ(config.hardwareModelPath, "HardwareModel.bin");
    EXPECT_EQ(config.machineIdentifierPath, "MachineIdentifier.bin");
    EXPECT_EQ(config.auxiliaryStoragePath, "AuxiliaryStorage.bin");
    EXPECT_EQ(config.diskPath, "disk.img");
    EXPECT_EQ(config.sharedFolderPath, (folder.path() / "share" / "Projects").string());
    // The option says writable and the config says read-only, so the true set above has to arrive
    // as false.
    EXPECT_FALSE(config.sharedFolderReadOnly);
    EXPECT_EQ(config.sharedFolders,
              (std::vector<SharedFolderConfig>{{id, (folder.path() / "share").string(), true}}));
    EXPECT_FALSE(config.installed);
    // These describe a finished installation, and creating a bundle does not install anything.
    EXPECT_FALSE(config.lastInstallBuild || config.lastInstallVersion || config.lastInstallDate);
    EXPECT_FALSE(config.isSuspended);
    EXPECT_TRUE(config.portForwards.empty());
    EXPECT_EQ(config.networkConfig, options.networkConfig);
    EXPECT_FALSE(config.iconMode || config.windowWidth || config.windowFullScreen);
    EXPECT_LE(config.createdAt, config.modifiedAt);
    ASSERT_TRUE(config.macAddress);
    const auto address = MACAddress::fromString(*config.macAddress);
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->isLocallyAdministered());
    EXPECT_FALSE(address->isMulticast());
    // Parsing and printing must give the same text, so the stored address is already in the form
    // the platform prints.
    EXPECT_EQ(address->string(), *config.macAddress);
}

// The cases share one library folder, so each uses a bundle name of its own. They keep apart the
// name on disk, which comes from the path, and the printed name, which may be the preferred one.
TEST_F(VMControllerCreate, NamesTheBundleByItsURL) {
    struct Case {
        const char* what;
        fs::path url;
        std::optional<std::string> preferredName;
        fs::path bundle;
        std::string name;
    } cases[] = {
        {"no extension gets one", folder.path() / "VMs" / "Plain", std::nullopt,
         folder.path() / "VMs" / "Plain.PelkoVM", "Plain"},
        {"the extension in lower case", folder.path() / "VMs" / "lower.pelkovm", std::nullopt,
         folder.path() / "VMs" / "lower.pelkovm", "lower"},
        {"a blank preferred name", folder.path() / "VMs" / "Blank.PelkoVM", " \n\t ",
         folder.path() / "VMs" / "Blank.PelkoVM", "Blank"},
        {"a preferred name trimmed", folder.path() / "VMs" / "File.PelkoVM", "  Shown Name \n",
         folder.path() / "VMs" / "File.PelkoVM", "Shown Name"},
        {"a path with dots", folder.path() / "VMs" / "x" / ".." / "Dotted", std::nullopt,
         folder.path() / "VMs" / "Dotted.PelkoVM", "Dotted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string printed = create(c.url, c.preferredName, smallInitOptions(image));
        // Only the first line depends on the case, so the output is cut at its first line break.
        EXPECT_EQ(printed.substr(0, printed.find('\n')),
                  "Initialized macOS VM '" + c.name + "' at " + c.bundle.string() + ".");
        // The config is the last file initVM writes, so finding it at the expected path shows that
        // the bundle was finished there.
        EXPECT_TRUE(fs::is_regular_file(c.bundle / "config.json"));
    }
}

// A name that a rename would refuse is refused here too, and one that a rename would trim is
// trimmed, so that every VM made can be found, listed and renamed by its name.
TEST_F(VMControllerCreate, NamesFollowTheRenameRule) {
    // Holds both kinds of bad name: those that mean a folder or are blank, and those with a
    // character the rule forbids.
    const struct {
        const char* name;
        std::string message;
    } refused[] = {
        {".", "Invalid VM name."},
        {"..", "Invalid VM name."},
        {"  ", "VM name cannot be empty."},
        {"a:b", "VM name cannot contain /, :, or \\ characters."},
        {"back\\slash", "VM name cannot contain /, :, or \\ characters."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        try {
            controller.initVMForName(c.name, smallInitOptions(image), out);
            ADD_FAILURE() << "created";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        // Checked for the library folder and not for a bundle, because names like these give no
        // sensible bundle path. The names are refused before any folder is made.
        EXPECT_FALSE(somethingAt(folder.path() / "VMs"));
    }

    std::ostringstream out;
    // Blanks and a tab surround the name; the folder, the printed line and the later lookup must
    // all use the trimmed form.
    controller.initVMForName("  padded\t", smallInitOptions(image), out);
    const fs::path padded = folder.path() / "VMs" / "padded.PelkoVM";
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')),
              "Initialized macOS VM 'padded' at " + padded.string() + ".");
    // Looks the bundle up by its trimmed name, which would fail if a blank had been left in the
    // folder's name.
    EXPECT_EQ(controller.loadEntry(controller.bundleURLForName("padded")).name, "padded");
}

// Each case changes just enough of a working set of options to reach one refusal. Most of them
// fail after the folder has been claimed, so they also test its removal.
TEST_F(VMControllerCreate, EachRefusalGivesItsSentenceAndLeavesNothing) {
    const fs::path bundle = folder.path() / "VMs" / "Refused.PelkoVM";
    auto unsupportedModel = smallRestoreImageSpec();
    // One above the host's version, the smallest step that makes the model unsupported.
    unsupportedModel.hardwareModel = MacHardwareModel::simulated(MacHardwareModel::hostPlatformVersion() + 1);
    const fs::path futureImage = writeRestoreImage(folder.path(), unsupportedModel, "Future.ipsw");
    auto demanding = smallRestoreImageSpec();
    demanding.minimumSupportedCPUCount = 2;
    demanding.minimumSupportedMemorySize = 3ULL << 29;  // 1.5 GiB: shown rounded down
    const fs::path demandingImage = writeRestoreImage(folder.path(), demanding, "Demanding.ipsw");
    const fs::path cutImage = writeRestoreImage(folder.path(), smallRestoreImageSpec(), "Cut.ipsw");
    // Half the file is left, so the image exists and passes as a path but cannot be read in full.
    fs::resize_file(cutImage, fs::file_size(cutImage) / 2);
    const fs::path missingFolder = folder.path() / "missing-folder";

    struct Case {
        const char* what;
        // Applied to fresh options in each round, so no change carries over into the next case.
        std::function<void(InitOptions&)> change;
        std::string message;  // empty: any error of the platform, passed through
        // Left empty where the common bundle path will do; the loop then puts that path in.
        fs::path url = {};
    } cases[] = {
        {"an image for newer hardware", [&](InitOptions& o) { o.restoreImagePath = futureImage.string(); },
         "Restore image " + futureImage.string() + " does not offer a supported configuration on this host."},
        {"fewer CPUs than the image needs",
         [&](InitOptions& o) {
             // The memory is raised above this image's 1.5 GiB, which leaves the CPU count as the
             // one thing wrong.
             o.restoreImagePath = demandingImage.string();
             o.memoryGiB = 2;
         },
         "CPU count 1 is below minimum required 2."},
        {"less memory than the image needs",
         [&](InitOptions& o) {
             // CPUs are checked before memory, so they must suffice for the memory check to be
             // reached. The 1 GiB asked for is below 1.5 GiB, and since the sentence rounds the
             // minimum down, it names 1 GiB twice.
             o.restoreImagePath = demandingImage.string();
             o.cpus = 2;
         },
         "Memory 1 GiB is below minimum required 1 GiB."},
        {"no CPU", [](InitOptions& o) { o.cpus = 0; }, "CPU count 0 is below minimum required 1."},
        {"no memory", [](InitOptions& o) { o.memoryGiB = 0; },
         "Memory 0 GiB is below minimum required 1 GiB."},
        {"memory beyond 64 bits", [](InitOptions& o) { o.memoryGiB = 1ULL << 34; },
         "Memory 17179869184 GiB is too large."},
        {"a 19 GiB disk", [](InitOptions& o) { o.diskGiB = 19; }, "Disk size must be at least 20 GiB."},
        {"a disk beyond 64 bits", [](InitOptions& o) { o.diskGiB = 1ULL << 34; },
         "Disk size 17179869184 GiB is too large."},
        {"a missing legacy shared folder",
         [&](InitOptions& o) { o.sharedFolderPath = missingFolder.string(); },
         "Shared folder path " + missingFolder.string() + " does not exist or is not a directory."},
        {"a legacy shared folder that is a file",
         [&](InitOptions& o) { o.sharedFolderPath = image.string(); },
         "Shared folder path " + image.string() + " does not exist or is not a directory."},
        {"a missing shared folder, named as given",
         [](InitOptions& o) {
             // The tilde shows which form the sentence uses: for this list it is the path as
             // typed, whereas the older single folder is named by its standardised path.
             o.sharedFolders = {{QUuid::createUuid(), "~/no-such-pelko-folder", false}};
         },
         "Shared folder path ~/no-such-pelko-folder does not exist or is not a directory."},
        {"a missing restore image",
         [&](InitOptions& o) { o.restoreImagePath = (folder.path() / "none.ipsw").string(); },
         "Restore image '" + (folder.path() / "none.ipsw").string() + "' does not exist."},
        {"an image cut short", [&](InitOptions& o) { o.restoreImagePath = cutImage.string(); }, ""},
        {"another extension", [](InitOptions&) {}, "Bundle path must end with .PelkoVM (or legacy .PelkoVM).",
         folder.path() / "VMs" / "Refused.vm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InitOptions options = smallInitOptions(image);
        c.change(options);
        const fs::path url = c.url.empty() ? bundle : c.url;
        try {
            create(url, std::nullopt, options);
            ADD_FAILURE() << "created";
        } catch (const VMError& error) {
            // Comes before the general handler so that the exact sentence is compared. A VMError
            // from the cut image would fail here, as its expected text is empty.
            EXPECT_EQ(error.message(), c.message);
        } catch (const std::exception& error) {
            // Other exceptions are accepted only for the case without a sentence; elsewhere they
            // fail the test and show their own text.
            EXPECT_EQ(c.message, "") << error.what();
        }
        EXPECT_FALSE(somethingAt(url));
        // The library folder did not exist before the round, so a leftover would mean that the
        // parents made for the bundle were not removed.
        EXPECT_FALSE(somethingAt(folder.path() / "VMs")) << "the library folder made for it is gone too";
    }
    // The same path works after all these failures, so none of them left anything that holds the
    // name.
    EXPECT_NO_THROW(create(bundle, std::nullopt, smallInitOptions(image))) << "the name stays free";
}

TEST_F(VMControllerCreate, RefusesAnUnsupportedHostBeforeTouchingTheDisk) {
    ::setenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST", "1", 1);
    // The variable set above applies to the whole process, so it has to be cleared again below or
    // the tests that follow in this process would be refused too.
    try {
        create(folder.path() / "VMs" / "NoHost.PelkoVM", std::nullopt, smallInitOptions(image));
        ADD_FAILURE() << "created";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(),
                  "Virtualization is not supported on this host. Ensure you are on Apple Silicon and "
                  "virtualization is enabled.");
    }
    ::unsetenv("PELKOVM_SIMULATE_UNSUPPORTED_HOST");
    // Support for the host is the first check in initVM, ahead of the path, so not even the
    // library folder may appear.
    EXPECT_FALSE(somethingAt(folder.path() / "VMs"));
}

// Tests a folder and a plain file in the bundle's place, then a failure beside them. The removal
// must reach only what the failed call made itself.
TEST_F(VMControllerCreate, NeverTouchesWhatIsAlreadyThere) {
    const fs::path taken = folder.path() / "VMs" / "Taken.PelkoVM";
    fs::create_directories(taken);
    writeText(taken / "keep.txt", "mine");
    const fs::path file = folder.path() / "VMs" / "File.PelkoVM";
    writeText(file, "a file");
    // Both are refused before NewBundleFolder exists, so its destructor has no part in this and
    // cannot remove them.
    for (const fs::path& url : {taken, file}) {
        SCOPED_TRACE(url.string());
        try {
            create(url, std::nullopt, smallInitOptions(image));
            ADD_FAILURE() << "created";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), "Bundle " + url.string() + " already exists.");
        }
    }
    EXPECT_EQ(readText(taken / "keep.txt"), "mine");
    EXPECT_EQ(readText(file), "a file");

    // A failure inside an existing library folder removes the bundle but keeps the folder.
    InitOptions tooSmall = smallInitOptions(image);
    // A disk below 20 GiB is refused only after the bundle folder has been made, so this failure
    // goes through the removal.
    tooSmall.diskGiB = 1;
    EXPECT_THROW(create(folder.path() / "VMs" / "Small.PelkoVM", std::nullopt, tooSmall), VMError);
    EXPECT_FALSE(somethingAt(folder.path() / "VMs" / "Small.PelkoVM"));
    // The library folder was there before the call, so it is not among the parents recorded for
    // removal, and its other bundles stay.
    EXPECT_TRUE(fs::is_directory(taken));
}
