/*
 * Runs renameVM on real bundles and compares folder trees before and after. The new name, the
 * bundle, the lock and the target are checked before anything moves, so those refusals must leave
 * the tree as it was. The bundle moves first and its helper copy second, which is why a failure in
 * the second move leaves a bundle that already has its new name.
 */
#include "kit/bundle/VMController.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMError.h"
#include "kit/bundle/VMLockOwner.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// Takes the name as it appears in the helper's file name, which can differ from the VM's name. The
// disk image beside the app does not carry the name and has to stay put in a rename. Missing
// parent folders are created too, the bundle's own included.
void makeHelperCopy(const fs::path& bundle, const std::string& safeName) {
    fs::create_directories(bundle / "Helper" / (safeName + ".app") / "Contents/MacOS");
    writeText(bundle / "Helper" / (safeName + ".app") / "Contents/MacOS/PelkoVMHelper", "helper");
    writeText(bundle / "Helper/PelkoTools.dmg", "tools");
}

}  // namespace

TEST(VMControllerRename, MovesTheBundleAndItsHelperCopyAndLeavesTheRecordAlone) {
    BundleFolder folder;
    const fs::path bundle = makeMachineBundle(folder.path(), "Dev.PelkoVM", sampleConfig());
    makeHelperCopy(bundle, "Dev");
    const auto before = treeContents(bundle);

    // The blanks around the name are trimmed, while the one inside it stays.
    const fs::path renamed = VMController(folder.path()).renameVM(bundle, "  Prod Box ");

    EXPECT_EQ(renamed, folder.path() / "Prod Box.PelkoVM");
    EXPECT_FALSE(fs::exists(bundle));
    // Starts from the old tree and changes only the helper app's keys, so an edit to the record or
    // to any other file would fail the comparison.
    auto expected = before;
    expected.erase("Helper/Dev.app");
    expected.erase("Helper/Dev.app/Contents");
    expected.erase("Helper/Dev.app/Contents/MacOS");
    expected.erase("Helper/Dev.app/Contents/MacOS/PelkoVMHelper");
    expected["Helper/Prod Box.app"] = "<folder>";
    expected["Helper/Prod Box.app/Contents"] = "<folder>";
    expected["Helper/Prod Box.app/Contents/MacOS"] = "<folder>";
    expected["Helper/Prod Box.app/Contents/MacOS/PelkoVMHelper"] = "helper";
    EXPECT_EQ(treeContents(renamed), expected);
}

// A line break would split the name's row wherever it is listed.
TEST(VMControllerRename, RefusesALineBreakAndKeepsTheSourcesExtensionSpelling) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.pelkovm");
    // The line break is refused even at the end, where the tab and the blanks are simply trimmed.
    EXPECT_THROW(VMController(folder.path()).renameVM(bundle, "\tNext\n "), VMError);
    EXPECT_TRUE(fs::is_directory(bundle));
    const fs::path renamed = VMController(folder.path()).renameVM(bundle, "\tNext ");
    EXPECT_EQ(renamed, folder.path() / "Next.pelkovm");
    EXPECT_TRUE(fs::is_directory(renamed));
}

TEST(VMControllerRename, WithoutAHelperCopyLeavesHelperAbsent) {
    BundleFolder folder;
    const fs::path renamed = VMController(folder.path()).renameVM(folder.makeBundle("Dev.PelkoVM"), "Prod");
    EXPECT_TRUE(fs::exists(renamed / "config.json"));
    EXPECT_FALSE(fs::exists(renamed / "Helper"));
}

TEST(VMControllerRename, MovesTheHelperCopyOfANameWithAColon) {
    BundleFolder folder;
    // A new name may not contain a colon, but an existing bundle's may. Its helper copy has "-" in
    // that place, so the old copy must be looked up as "Dev-2.app" and not by the displayed name.
    const fs::path bundle = folder.makeBundle("Dev:2.PelkoVM");
    makeHelperCopy(bundle, "Dev-2");
    const fs::path renamed = VMController(folder.path()).renameVM(bundle, "Dev 3");
    EXPECT_TRUE(fs::exists(renamed / "Helper/Dev 3.app/Contents/MacOS/PelkoVMHelper"));
    EXPECT_FALSE(fs::exists(renamed / "Helper/Dev-2.app"));
}

// A bundle that arrived with "Helper" linked to a folder elsewhere: the rename moves nothing there.
TEST(VMControllerRename, LeavesAHelperFolderThatIsALinkAlone) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    // Puts a matching "Dev.app" behind the link, so a rename that followed the link would find
    // something to move.
    makeHelperCopy(folder.path() / "Elsewhere", "Dev");
    const fs::path elsewhere = folder.path() / "Elsewhere/Helper";
    const auto before = treeContents(elsewhere);
    fs::create_symlink(elsewhere, bundle / "Helper");

    const fs::path renamed = VMController(folder.path()).renameVM(bundle, "Prod");

    EXPECT_EQ(treeContents(elsewhere), before);
    EXPECT_TRUE(fs::is_symlink(renamed / "Helper"));
}

TEST(VMControllerRename, RemovesAStaleLock) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    // The owner's process is dead, so the lock does not block the rename, and it must not travel
    // along to the new path either.
    writeVMLockOwner(VMLockOwner::cli(deadProcessID()), bundle / "quenby.pid");
    const fs::path renamed = VMController(folder.path()).renameVM(bundle, "Prod");
    EXPECT_FALSE(fs::exists(renamed / "quenby.pid"));
}

// " Dev " is trimmed to the current name, so the target is the bundle itself, which exists, and
// the answer is the same as for any taken name.
TEST(VMControllerRename, RefusesWithItsSentenceAndMovesNothing) {
    struct Case {
        const char* what;
        std::string newName;
        std::optional<VMLockOwner> lock;
        std::string message;  // "<bundle>" stands for the bundle's path
    } cases[] = {
        {"empty", "   ", {}, "VM name cannot be empty."},
        {"dot", ".", {}, "Invalid VM name."},
        {"dot dot", "..", {}, "Invalid VM name."},
        {"slash", "a/b", {}, "VM name cannot contain /, :, or \\ characters."},
        {"colon", "a:b", {}, "VM name cannot contain /, :, or \\ characters."},
        {"backslash", "a\\b", {}, "VM name cannot contain /, :, or \\ characters."},
        {"running", "Prod", VMLockOwner::cli(getpid()), "VM 'Dev' is running. Stop it before renaming."},
        {"running in the app", "Prod", VMLockOwner::embedded(getpid()),
         "VM 'Dev' is running. Stop it before renaming."},
        {"taken", "Taken", {}, "A VM named 'Taken' already exists at that location."},
        {"same name", " Dev ", {}, "A VM named 'Dev' already exists at that location."},
    };
    for (const auto& c : cases) {
        BundleFolder folder;
        const fs::path bundle = makeMachineBundle(folder.path(), "Dev.PelkoVM", sampleConfig());
        // An empty folder is enough, because the target check asks only whether something is at
        // that path.
        fs::create_directories(folder.path() / "Taken.PelkoVM");
        if (c.lock)
            writeVMLockOwner(*c.lock, bundle / "quenby.pid");
        // Taken after the lock is written, so a live owner's lock has to survive the refusal as
        // well.
        const auto before = treeContents(folder.path());
        try {
            VMController(folder.path()).renameVM(bundle, c.newName);
            ADD_FAILURE() << c.what << ": renamed";
        } catch (const VMError& error) {
            EXPECT_EQ(error.message(), c.message) << c.what;
        }
        EXPECT_EQ(treeContents(folder.path()), before) << c.what;
    }
}

TEST(VMControllerRename, RefusesAMissingBundle) {
    BundleFolder folder;
    const fs::path missing = folder.path() / "Gone.PelkoVM";
    try {
        // The name is validated before the bundle is looked up, so it has to be a valid one for
        // this sentence to be reached.
        VMController(folder.path()).renameVM(missing, "Prod");
        ADD_FAILURE() << "renamed";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "VM bundle '" + missing.string() + "' does not exist.");
    }
}

TEST(VMControllerRename, AFailedHelperMoveLeavesTheBundleRenamed) {
    BundleFolder folder;
    const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
    makeHelperCopy(bundle, "Dev");
    makeHelperCopy(bundle, "Prod");  // occupies the helper copy's new name
    writeText(bundle / "Helper/Prod.app/Contents/stale", "");
    // The bundle has already moved when the helper's move meets the filled "Prod.app", and nothing
    // is rolled back: the error comes out, the bundle is at its new path, and the helper keeps its
    // old name.
    EXPECT_THROW(VMController(folder.path()).renameVM(bundle, "Prod"), FileSystemError);
    EXPECT_TRUE(fs::exists(folder.path() / "Prod.PelkoVM/Helper/Dev.app"));
    EXPECT_FALSE(fs::exists(bundle));
}
