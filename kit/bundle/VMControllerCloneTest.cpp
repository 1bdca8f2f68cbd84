/*
 * Runs VMController::cloneVM against real bundles in temporary folders and on mounted test
 * volumes. A successful clone needs copy-on-write, so the test of one mounts such a volume and
 * skips where it cannot, while the test of an unsuitable volume skips in the opposite case. Two
 * helpers build a source that holds more settings and files than a clone may take over. The new
 * bundle is then compared with an exact list of files and an exact config, and refusals are
 * matched by their full sentence. Pictures of the folder taken before and after show that the
 * source and its neighbours stay as they were.
 */
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"
#include "platform/files/FileCopier.h"
#include "platform/testing/TestVolume.h"
#include "platform/virt/MACAddress.h"
#include "platform/virt/MacMachineIdentifier.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// A source with everything a clone must leave behind.
VMStoredConfig decoratedConfig() {
    // The values are picked to differ from what cloneRecord writes, so that a field copied by
    // mistake shows up when the whole config is compared. The network config is the exception: it
    // is hardware, and the clone has to keep it.
    VMStoredConfig config = sampleConfig();
    config.sharedFolderPath = "/srv/legacy";
    // The opposite of the true that a clone is given, so copying the source's value would be
    // noticed.
    config.sharedFolderReadOnly = false;
    config.sharedFolders = {{QUuid::createUuid(), "/srv/share", false}};
    config.portForwards = {{QUuid::createUuid(), 8080, 80, true}};
    config.macAddress = "02:00:00:00:00:01";
    config.networkConfig = NetworkConfig{.mode = NetworkMode::bridged, .bridgeInterfaceIdentifier = "en0"};
    config.isSuspended = true;
    config.iconMode = "glass";
    config.windowWidth = 1280;
    config.windowX = 10;
    config.windowFullScreen = true;
    config.windowDisplayID = 2;
    return config;
}

// Adds files and folders next to the ones that make up a machine. cloneFiles names the three files
// it takes instead of walking the folder, so nothing added here may turn up in the clone.
fs::path decoratedBundle(const fs::path& folder) {
    const fs::path bundle = makeMachineBundle(folder, "Dev.PelkoVM", decoratedConfig());
    fs::create_directories(bundle / "Snapshots/before");
    fs::create_directories(bundle / "Helper/Dev.app");
    writeText(bundle / "icon.png", "png");
    writeText(bundle / "slot-icon-1.png", "png");
    writeText(bundle / "suspend.vzvmsave", "state");
    return bundle;
}

}  // namespace

// The one test of a finished clone: it covers shared disk blocks, the new identity, the list of
// files, the permissions and the stored config in turn.
TEST(VMControllerClone, SharesTheDisksExtentsUnderANewIdentityOnACopyOnWriteVolume) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    // Mounting can fail for reasons that have nothing to do with cloning, so the test is skipped
    // with the volume's reason instead of failing.
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    const fs::path source = decoratedBundle(volume.root());
    // Gives the source a genuine identifier, so that the inequality checked further down compares
    // two identifiers of the same form.
    writeText(source / "MachineIdentifier.bin",
              pelko::platform::MacMachineIdentifier().dataRepresentation().toStdString());
    const auto sourceBefore = treeContents(source);

    // The blanks around the name are deliberate: the name is trimmed before the path is built, so
    // the bundle becomes Copy.PelkoVM.
    const fs::path clone = VMController(volume.root()).cloneVM(source, " Copy ");

    EXPECT_EQ(clone, volume.root() / "Copy.PelkoVM");
    EXPECT_EQ(treeContents(source), sourceBefore);
    // Equal contents alone would also be true of a full copy. Shared extents on both the clone and
    // the source show that no second copy of the disk was written.
    EXPECT_TRUE(sharesExtents(clone / "disk.img"));
    EXPECT_TRUE(sharesExtents(source / "disk.img"));
    for (const char* file : {"disk.img", "HardwareModel.bin", "AuxiliaryStorage.bin"})
        EXPECT_EQ(readText(clone / file), readText(source / file)) << file;

    // Parsing the bytes back shows that the new file holds a usable identifier and not merely
    // different bytes.
    const auto identifier = pelko::platform::MacMachineIdentifier::fromDataRepresentation(
        QByteArray::fromStdString(readText(clone / "MachineIdentifier.bin")));
    ASSERT_TRUE(identifier);
    EXPECT_NE(readText(clone / "MachineIdentifier.bin"), readText(source / "MachineIdentifier.bin"));

    // Only the files of a fresh VM: no icon, snapshot, saved state, lock or helper copy.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(clone))
        entries.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order. Sorting is by byte value, so the capitalised names
    // come before config.json and disk.img in the expected list.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"AuxiliaryStorage.bin", "HardwareModel.bin", "MachineIdentifier.bin",
                                        "Snapshots", "config.json", "disk.img"}));
    EXPECT_TRUE(fs::is_empty(clone / "Snapshots"));
    // Private as a created bundle is: the disk holds the guest's data.
    EXPECT_EQ(fs::status(clone).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(clone / "Snapshots").permissions(), fs::perms::owner_all);

    // A second call creates new UUIDs for the shared folder and the port forward. That does no
    // harm, because the expected config takes neither of them.
    const VMStoredConfig sourceConfig = decoratedConfig();
    const VMStoredConfig config = VMConfigStore(VMFileLayout(clone)).load();
    ASSERT_TRUE(config.macAddress);
    const auto mac = pelko::platform::MACAddress::fromString(*config.macAddress);
    ASSERT_TRUE(mac);
    EXPECT_TRUE(mac->isLocallyAdministered());
    EXPECT_FALSE(mac->isMulticast());
    EXPECT_NE(*config.macAddress, *sourceConfig.macAddress);
    // The creation time has to be that of the clone; the minute leaves room for a slow run.
    EXPECT_GE(config.createdAt, currentDate() - std::chrono::minutes(1));
    // The dates and the MAC address cannot be known beforehand, so they are taken from the loaded
    // config after their own checks or as they stand. Fields not named here keep their defaults,
    // so a window width of 1280 or an icon mode carried over from the source makes the comparison
    // below fail.
    const VMStoredConfig expected{
        .version = sourceConfig.version,
        .createdAt = config.createdAt,
        .modifiedAt = config.modifiedAt,
        .cpus = sourceConfig.cpus,
        .memoryBytes = sourceConfig.memoryBytes,
        .diskBytes = sourceConfig.diskBytes,
        .restoreImagePath = sourceConfig.restoreImagePath,
        .hardwareModelPath = "HardwareModel.bin",
        .machineIdentifierPath = "MachineIdentifier.bin",
        .auxiliaryStoragePath = "AuxiliaryStorage.bin",
        .diskPath = "disk.img",
        .sharedFolderReadOnly = true,
        .installed = true,
        .lastInstallBuild = sourceConfig.lastInstallBuild,
        .lastInstallVersion = sourceConfig.lastInstallVersion,
        .lastInstallDate = sourceConfig.lastInstallDate,
        .isSuspended = false,
        .macAddress = config.macAddress,
        .networkConfig = sourceConfig.networkConfig,
    };
    EXPECT_EQ(config, expected);
}

// Covers a failure halfway through the copying, on a volume where cloning itself works.
TEST(VMControllerClone, AFailedCloneOnACopyOnWriteVolumeRemovesTheTarget) {
    pelko::testing::TestVolume volume(pelko::testing::TestVolume::copyOnWrite());
    if (!volume.isMounted())
        GTEST_SKIP() << "no copy-on-write volume: " << volume.reason();
    const fs::path source = makeMachineBundle(volume.root(), "Dev.PelkoVM", sampleConfig());
    // The auxiliary storage is the last of the three files in cloneFiles, so the disk and the
    // hardware model are already cloned when this one fails. The sentence expected below comes
    // from cloneFiles, which means the earlier check for regular files has to let a missing file
    // pass.
    fs::remove(source / "AuxiliaryStorage.bin");
    try {
        VMController(volume.root()).cloneVM(source, "Copy");
        ADD_FAILURE() << "cloned";
    } catch (const VMError& error) {
        // The part between the colon and the full stop is the system's text for the error code,
        // here that of a missing file.
        EXPECT_EQ(
            error.message(),
            "Clone failed for AuxiliaryStorage.bin: No such file or directory. This volume may not support "
            "copy-on-write. Move your VMs to a btrfs or XFS volume.");
    }
    // The name is taken by publishAs, which is reached only after cloneFiles succeeds, so it must
    // still be free.
    EXPECT_FALSE(fs::exists(volume.root() / "Copy.PelkoVM"));
}

TEST(VMControllerClone, RefusesWhereTheVolumeCannotCloneAndLeavesNoTarget) {
    BundleFolder folder;
    // The reverse of the other skips: this test needs a file system that cannot clone.
    if (pelko::platform::canCloneFiles(folder.path()))
        GTEST_SKIP() << "the temporary folder's file system clones";
    const fs::path source = decoratedBundle(folder.path());
    // Taken of the whole library folder and not just the source, so the comparison at the end also
    // covers what lies beside the bundle.
    const auto before = treeContents(folder.path());
    try {
        VMController(folder.path()).cloneVM(source, "Copy");
        ADD_FAILURE() << "cloned";
    } catch (const VMError& error) {
        // The disk is the first file cloneFiles tries, so it is the one named, and the refusal
        // comes before anything else is cloned.
        EXPECT_EQ(
            error.message(),
            "Clone failed for disk.img: Operation not supported. This volume may not support copy-on-write. "
            "Move your VMs to a btrfs or XFS volume.");
    }
    EXPECT_EQ(treeContents(folder.path()), before);
}

// These refusals all come before cloneFiles, so the test needs no particular file system. The rows
// follow the order of the checks in cloneVM: the name, the installed flag, the lock, then the
// target.
TEST(VMControllerClone, RefusesWithItsSentenceBeforeTouchingTheDisk) {
    VMStoredConfig notInstalled = sampleConfig();
    notInstalled.installed = false;
    struct Case {
        const char* what;
        std::string newName;
        VMStoredConfig config;
        // The locks name this test's own process, which is certainly alive, so they count as held.
        std::optional<VMLockOwner> lock;
        std::string message;
    } cases[] = {
        {"empty", "", sampleConfig(), {}, "VM name cannot be empty."},
        {"dot dot", "..", sampleConfig(), {}, "Invalid VM name."},
        {"colon", "a:b", sampleConfig(), {}, "VM name cannot contain /, :, or \\ characters."},
        // Installation is checked before the lock.
        {"not installed", "Copy", notInstalled, VMLockOwner::cli(getpid()),
         "VM 'Dev' is not installed. Only installed VMs can be cloned."},
        {"running", "Copy", sampleConfig(), VMLockOwner::embedded(getpid()),
         "VM 'Dev' is running. Stop it before cloning."},
        {"taken", "Taken", sampleConfig(), {}, "A VM named 'Taken' already exists at that location."},
    };
    for (const auto& c : cases) {
        BundleFolder folder;
        const fs::path bundle = makeMachineBundle(folder.path(), "Dev.PelkoVM", c.config);
        // Present in each case, though just the last one asks for the name. It is a plain file,
        // which shows that anything at the path takes the name and not only a bundle.
        writeText(folder.path() / "Taken.PelkoVM", "a file is enough to take the name");
        if (c.lock)
            writeVMLockOwner(*c.lock, bundle / "quenby.pid");
        // Taken after the lock is written, so a live lock must also survive the refusal.
        const auto before = treeContents(folder.path());
        try {
            VMController(folder.path()).cloneVM(bundle, c.newName);
            ADD_FAILURE() << c.what << ": cloned";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message) << c.what;
        }
        EXPECT_EQ(treeContents(folder.path()), before) << c.what;
    }
}

TEST(VMControllerClone, RemovesTheSourcesStaleLock) {
    BundleFolder folder;
    const fs::path bundle = makeMachineBundle(folder.path(), "Dev.PelkoVM", sampleConfig());
    // The process of this lock is gone, so it must neither block the clone nor stay behind.
    writeVMLockOwner(VMLockOwner::cli(deadProcessID()), bundle / "quenby.pid");
    try {
        VMController(folder.path()).cloneVM(bundle, "Copy");
    } catch (const VMError&) {
        // This folder may refuse the clone itself; the lock is looked at before that.
    }
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
}

// The source is looked up after the new name has passed its rule, so a valid name is needed to
// reach this refusal. The sentence gives the full path, not the display name that the other
// refusals use.
TEST(VMControllerClone, RefusesAMissingBundle) {
    BundleFolder folder;
    const fs::path missing = folder.path() / "Gone.PelkoVM";
    try {
        VMController(folder.path()).cloneVM(missing, "Copy");
        ADD_FAILURE() << "cloned";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "VM bundle '" + missing.string() + "' does not exist.");
    }
}
