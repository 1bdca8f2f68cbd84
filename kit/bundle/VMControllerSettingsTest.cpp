// Editing a stopped VM's settings: what each form changes and keeps, and that every refusal
// gives its sentence and leaves "config.json" as it was.
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/VMConfigStore.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// Each call makes a new id, so a test that expects a forward back keeps the object it passed in.
PortForwardConfig forward(std::uint16_t host, std::uint16_t guest, bool enabled = true) {
    return {QUuid::createUuid(), host, guest, enabled};
}

class VMControllerSettings : public ::testing::Test {
protected:
    // The record starts with values that differ from what an edit leaves: an old single folder,
    // writable, and one forward. A reset that did not happen would show. It is written directly
    // and not through the controller, so "/old/share" need not exist.
    VMControllerSettings() : controller(folder.path()) {
        fs::create_directories(folder.path() / "shared" / "Docs");
        fs::create_directories(folder.path() / "shared" / "Music");
        auto config = sampleConfig();
        config.sharedFolderPath = "/old/share";
        config.sharedFolderReadOnly = false;
        config.portForwards = {forward(2222, 22)};
        config.macAddress = "7a:1c:00:9e:42:b5";
        config.iconMode = "glass";
        bundle = folder.makeBundle("Dev.PelkoVM", config);
    }
    // Reads the file anew on each call, so the tests compare what was saved and not something held
    // in memory.
    VMStoredConfig stored() const { return VMConfigStore(VMFileLayout(bundle)).load(); }

    // Declared before controller, whose initializer uses its path.
    BundleFolder folder;
    VMController controller;
    fs::path bundle;
};

}  // namespace

TEST_F(VMControllerSettings, ListFormSetsResourcesFoldersAndForwards) {
    const VMStoredConfig before = stored();
    const QUuid docs = QUuid::createUuid();
    const auto kept1 = forward(8080, 80, false);
    const auto kept2 = forward(9000, 9001);
    // Two folders go in and one comes out: the first loses its padding and the "." step, and the
    // blank one is dropped. Of the four forwards the two with a zero port go, and 8080 to 0 does
    // not clash with the 8080 already listed. The disabled forward is kept.
    controller.updateVMSettings(
        bundle, 3, 6,
        {{docs, "  " + (folder.path() / "shared" / "." / "Docs").string() + "\n", true},
         {QUuid::createUuid(), " \t ", false}},
        {kept1, forward(0, 80), forward(8080, 0), kept2});
    const VMStoredConfig after = stored();
    EXPECT_EQ(after.cpus, 3);
    EXPECT_EQ(after.memoryBytes, 6ULL << 30);
    EXPECT_EQ(after.sharedFolders,
              (std::vector<SharedFolderConfig>{{docs, (folder.path() / "shared" / "Docs").string(), true}}));
    EXPECT_EQ(after.portForwards, (std::vector<PortForwardConfig>{kept1, kept2}));
    EXPECT_FALSE(after.sharedFolderPath);
    EXPECT_TRUE(after.sharedFolderReadOnly);
    // Everything else keeps its value; only the save stamp moves.
    VMStoredConfig expected = before;
    expected.cpus = after.cpus;
    expected.memoryBytes = after.memoryBytes;
    expected.sharedFolders = after.sharedFolders;
    expected.portForwards = after.portForwards;
    expected.sharedFolderPath.reset();
    expected.sharedFolderReadOnly = true;
    // The stamp is taken over so that the whole records can be compared, which also covers fields
    // no form names, such as the MAC address and the icon mode. That it moved is checked
    // separately.
    expected.modifiedAt = after.modifiedAt;
    EXPECT_EQ(after, expected);
    EXPECT_GT(after.modifiedAt, before.modifiedAt);
}

TEST_F(VMControllerSettings, FormWithoutForwardsKeepsTheStoredOnes) {
    // Taken from the file before the edit, so that ids are compared along with ports.
    const auto forwards = stored().portForwards;
    controller.updateVMSettings(
        bundle, 2, 4,
        std::vector<SharedFolderConfig>{
            {QUuid::createUuid(), (folder.path() / "shared" / "Music").string(), false}});
    const VMStoredConfig after = stored();
    EXPECT_EQ(after.portForwards, forwards);
    EXPECT_EQ(after.sharedFolders.size(), 1u);
    EXPECT_FALSE(after.sharedFolderPath);
    EXPECT_TRUE(after.sharedFolderReadOnly);
}

TEST_F(VMControllerSettings, LegacyFormEditsOnlyTheSingleFolder) {
    // "/listed" does not exist, and the edits below succeed all the same, because the
    // single-folder form does not check the list.
    const std::vector<SharedFolderConfig> list{{QUuid::createUuid(), "/listed", true}};
    auto config = stored();
    config.sharedFolders = list;
    VMConfigStore(VMFileLayout(bundle)).save(config);

    // The cases run in order on one record, so the third really clears the folder stored by the
    // second. The first also has a leading space and a trailing slash, neither of which is stored.
    // The last two ask for writable and still end read-only, for want of a folder.
    struct Case {
        const char* what;
        std::optional<std::string> path;
        bool writable;
        std::optional<std::string> storedPath;
        bool storedReadOnly;
    } cases[] = {
        {"a writable folder", " " + (folder.path() / "shared" / "Docs" / "").string(), true,
         (folder.path() / "shared" / "Docs").string(), false},
        {"a read-only folder", (folder.path() / "shared" / "Music").string(), false,
         (folder.path() / "shared" / "Music").string(), true},
        {"a blank path clears it", "  ", true, std::nullopt, true},
        {"no path clears it", std::nullopt, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Goes by name, so finding the bundle from "Dev" is covered along with the edit.
        controller.updateVMSettingsForName("Dev", 1, 2, c.path, c.writable);
        const VMStoredConfig after = stored();
        EXPECT_EQ(after.sharedFolderPath, c.storedPath);
        EXPECT_EQ(after.sharedFolderReadOnly, c.storedReadOnly);
        EXPECT_EQ(after.sharedFolders, list);
        EXPECT_EQ(after.cpus, 1);
        EXPECT_EQ(after.memoryBytes, 2ULL << 30);
    }
}

TEST_F(VMControllerSettings, AStaleLockIsRemovedAndTheEditSaved) {
    writeVMLockOwner(VMLockOwner::cli(deadProcessID()), bundle / "quenby.pid");
    // The empty lists are typed because bare braces would also fit the form that takes an optional
    // path and a bool.
    controller.updateVMSettings(bundle, 2, 2, std::vector<SharedFolderConfig>{},
                                std::vector<PortForwardConfig>{});
    // The dead owner's file is removed by the check itself, without any call from the test.
    EXPECT_FALSE(fs::exists(bundle / "quenby.pid"));
    EXPECT_EQ(stored().cpus, 2);
}

TEST_F(VMControllerSettings, EachRefusalGivesItsSentenceAndKeepsTheRecord) {
    // Never created, so it serves as the missing folder for both the list form and the
    // single-folder form.
    const std::string missing = (folder.path() / "gone").string();
    using Edit = std::function<void()>;
    // Named empty lists choose the overload clearly and keep the rows short.
    const std::vector<SharedFolderConfig> noFolders;
    const std::vector<PortForwardConfig> noForwards;
    // Each row breaks one rule and is valid otherwise, so the message shows which check refused
    // it. The memory row uses 2^34 GiB, the first count whose size in bytes no longer fits in 64
    // bits.
    struct Case {
        const char* what;
        Edit edit;
        std::string message;
        // Set only for the two rows about a running VM. They name this process as the owner, so
        // the lock counts as live.
        std::optional<VMLockOwner> lock = std::nullopt;
    } cases[] = {
        {"a missing bundle",
         [&] { controller.updateVMSettings(folder.path() / "None.PelkoVM", 2, 2, noFolders, noForwards); },
         "VM bundle '" + (folder.path() / "None.PelkoVM").string() + "' does not exist."},
        {"a bundle that is a file",
         [&] { controller.updateVMSettings(bundle / "config.json", 2, 2, noFolders); },
         "VM bundle '" + (bundle / "config.json").string() + "' does not exist."},
        {"a VM run by the terminal tool",
         [&] { controller.updateVMSettings(bundle, 2, 2, noFolders, noForwards); },
         "Stop VM 'Dev' before editing its settings.", VMLockOwner::cli(getpid())},
        {"a VM run by the application",
         [&] { controller.updateVMSettingsForName("Dev", 2, 2, std::nullopt, false); },
         "Stop VM 'Dev' before editing its settings.", VMLockOwner::embedded(getpid())},
        {"no CPU", [&] { controller.updateVMSettings(bundle, 0, 2, noFolders, noForwards); },
         "CPU count must be at least 1."},
        {"negative CPUs", [&] { controller.updateVMSettings(bundle, -4, 2, noFolders); },
         "CPU count must be at least 1."},
        {"no memory", [&] { controller.updateVMSettings(bundle, 2, 0, std::nullopt, false); },
         "Memory must be greater than zero."},
        {"memory beyond 64 bits",
         [&] { controller.updateVMSettings(bundle, 2, 1ULL << 34, noFolders, noForwards); },
         "Memory 17179869184 GiB is too large."},
        {"a missing folder, named trimmed",
         [&] {
             // The spaces around the path are missing from the expected message, which shows that
             // the trimmed path is reported.
             controller.updateVMSettings(bundle, 2, 2, {{QUuid::createUuid(), " " + missing + " ", false}},
                                         noForwards);
         },
         "Shared folder path " + missing + " does not exist or is not a directory."},
        {"a missing legacy folder", [&] { controller.updateVMSettings(bundle, 2, 2, "\t" + missing, true); },
         "Shared folder path " + missing + " does not exist or is not a directory."},
        {"a repeated host port",
         [&] {
             // The guest ports differ, so it is the host port alone that must not repeat.
             controller.updateVMSettings(bundle, 2, 2, noFolders, {forward(8080, 80), forward(8080, 81)});
         },
         "Duplicate host port 8080 in port forwards."},
    };
    // Compared as raw text, so a save that moved nothing but the stamp would be noticed too.
    const std::string before = readText(bundle / "config.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lock)
            writeVMLockOwner(*c.lock, bundle / "quenby.pid");
        try {
            c.edit();
            // ADD_FAILURE goes on where FAIL would leave the test, so the lock is still removed
            // and the remaining cases run.
            ADD_FAILURE() << "saved";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        // Without this the next case would be refused because of the running VM and not for its
        // own reason. It is called for the rows without a lock as well.
        removeVMLock(bundle / "quenby.pid");
        EXPECT_EQ(readText(bundle / "config.json"), before);
    }
}

TEST_F(VMControllerSettings, ForwardsWithAZeroPortDoNotCountAsDuplicates) {
    // The row with guest port 0 is passed first: if it claimed 8080, this valid forward would be
    // refused as a duplicate.
    const auto kept = forward(8080, 80);
    controller.updateVMSettings(bundle, 2, 2, std::vector<SharedFolderConfig>{},
                                {forward(8080, 0), kept, forward(0, 81)});
    EXPECT_EQ(stored().portForwards, std::vector<PortForwardConfig>{kept});
}
