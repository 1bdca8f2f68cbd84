/*
 * Checks the paths that VMFileLayout derives from a bundle path, then the one operation here that
 * touches the disk, ensureBundleDirectory. The naming tests need no files, because the layout just
 * joins strings. The directory test works in a temporary folder and goes through a missing chain,
 * an occupied path and an impossible parent.
 */
#include "kit/bundle/VMFileLayout.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

using namespace pelko::kit;
namespace fs = std::filesystem;

TEST(VMFileLayout, NamesEveryBundleFile) {
    const VMFileLayout layout("/VMs/Dev.PelkoVM");
    struct Case {
        fs::path actual;
        const char* expected;
    } cases[] = {
        {layout.bundleURL(), "/VMs/Dev.PelkoVM"},
        {layout.configURL(), "/VMs/Dev.PelkoVM/config.json"},
        {layout.diskURL(), "/VMs/Dev.PelkoVM/disk.img"},
        {layout.hardwareModelURL(), "/VMs/Dev.PelkoVM/HardwareModel.bin"},
        {layout.machineIdentifierURL(), "/VMs/Dev.PelkoVM/MachineIdentifier.bin"},
        {layout.auxiliaryStorageURL(), "/VMs/Dev.PelkoVM/AuxiliaryStorage.bin"},
        {layout.suspendStateURL(), "/VMs/Dev.PelkoVM/suspend.vzvmsave"},
        {layout.pidFileURL(), "/VMs/Dev.PelkoVM/quenby.pid"},
        {layout.customIconURL(), "/VMs/Dev.PelkoVM/icon.png"},
        {layout.snapshotsDirectoryURL(), "/VMs/Dev.PelkoVM/Snapshots"},
        {layout.helperDirectoryURL(), "/VMs/Dev.PelkoVM/Helper"},
        {layout.helperAppURL("a/b:c"), "/VMs/Dev.PelkoVM/Helper/a-b-c.app"},
        {layout.slotIconURL(3), "/VMs/Dev.PelkoVM/slot-icon-3.png"},
    };
    // Compared as strings because path equality is looser: it treats "a//b" and "a/b" as equal.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual.string(), c.expected);
}

TEST(VMFileLayout, KeepsTheBundleURLAsGiven) {
    // The "..", the relative start and the trailing slash would each be lost if the path were
    // normalized or made absolute.
    EXPECT_EQ(VMFileLayout("VMs/../x/Dev.PelkoVM/").bundleURL().string(), "VMs/../x/Dev.PelkoVM/");
}

TEST(VMFileLayout, EnsureBundleDirectoryCreatesTheChainOnlyWhenNothingIsThere) {
    QTemporaryDir temporary;
    const fs::path root = temporary.path().toStdString();

    // Neither "a" nor "b" exists yet, so the parents have to be made too.
    const VMFileLayout nested(root / "a/b/Dev.PelkoVM");
    nested.ensureBundleDirectory();
    EXPECT_TRUE(fs::is_directory(nested.bundleURL()));
    EXPECT_EQ(fs::status(nested.bundleURL()).permissions(), fs::perms::owner_all)
        << "a new bundle is private";

    const fs::path file = root / "File.PelkoVM";
    pelko::kit::testing::writeText(file, "x");
    VMFileLayout(file).ensureBundleDirectory();  // something is there: left alone
    EXPECT_TRUE(fs::is_regular_file(file));

    // A regular file cannot have children, so exists() reports nothing there and
    // create_directories then fails.
    EXPECT_THROW(VMFileLayout(file / "Inner.PelkoVM").ensureBundleDirectory(), FileSystemError);
}
