/*
 * Tests the helper copy inside a VM bundle by building a small application directory, copying its
 * helper and reading the resulting tree. HelperCopy holds the shared ground: mainBundle() writes
 * the source application and has to run before sourceHelper() names anything real, while
 * vmBundle() merely forms a path. The tests cover a first and a repeated copy, lookup and removal,
 * and failure. A parameterized group plants links where the copy writes, and checks that files
 * outside the bundle stay as they were.
 */
#include "kit/bundle/VMHelperBundleManager.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/FileSystemError.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "platform/files/ExtendedAttributes.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

// Relative to the helper application, so the same constant finds the program in the source and in
// its copy.
constexpr const char* executable = "Contents/MacOS/PelkoVMHelper";

// An application directory with a helper that reports where it runs from, extended attributes
// on its files, and optionally the tools image.
class HelperCopy : public ::testing::Test {
protected:
    // m_folder is declared before m_application and so is constructed first; swapping the two
    // members would read a folder that does not exist yet.
    HelperCopy() : m_application(m_folder.path() / "Main.app") {}

    // Writes the application on disk and returns a MainBundle for it. Without the tools image,
    // urlForResource finds nothing and the manager skips that step.
    MainBundle mainBundle(bool withToolsImage) {
        const fs::path helper = m_application / "Contents/PlugIns/Helpers/PelkoVMHelper.app";
        fs::create_directories(helper / "Contents/MacOS");
        // The script prints $0, the path it was started by, which lets a test prove that the copy
        // ran and not the source.
        writeText(helper / executable, "#!/bin/sh\necho \"$0\"\n");
        fs::permissions(helper / executable,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        writeText(helper / "Contents/Info.plist", "info");
        // One attribute sits on a nested file and one on the top folder, so stripping has to cover
        // the root as well as what lies below it.
        pelko::platform::setExtendedAttribute(helper / executable, "com.apple.quarantine", "0081;download");
        pelko::platform::setExtendedAttribute(helper, "com.apple.provenance", "x");
        if (withToolsImage) {
            fs::create_directories(m_application / "Contents/Resources");
            writeText(m_application / "Contents/Resources/PelkoTools.dmg", "tools image");
        }
        return MainBundle(m_application);
    }
    fs::path sourceHelper() const { return m_application / "Contents/PlugIns/Helpers/PelkoVMHelper.app"; }
    fs::path vmBundle(const std::string& name) const { return m_folder.path() / "VMs" / name; }

    BundleFolder m_folder;
    fs::path m_application;
};

// Lists the folder's own attributes first, since the recursive iterator does not visit its
// starting folder. Names found deeper carry their path, so a failed comparison shows where an
// attribute was left.
std::vector<std::string> attributesBelow(const fs::path& folder) {
    std::vector<std::string> found = pelko::platform::extendedAttributeNames(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        for (const auto& name : pelko::platform::extendedAttributeNames(entry.path()))
            found.push_back(entry.path().string() + ": " + name);
    return found;
}

}  // namespace

TEST_F(HelperCopy, CopiesTheHelperIntoTheBundleWhereItRunsWithoutAttributes) {
    const VMHelperBundleManager manager(mainBundle(true));
    const fs::path bundle = vmBundle("Dev.PelkoVM");  // not there yet: the folders are made

    const fs::path copy = manager.copyHelperApp(bundle, sourceHelper());

    EXPECT_EQ(copy, bundle / "Helper/Dev.app");
    EXPECT_EQ(readText(copy / "Contents/Info.plist"), "info");
    EXPECT_EQ(readText(bundle / "Helper/PelkoTools.dmg"), "tools image");
    // The staging name is gone because the last step renames that folder to the final name.
    EXPECT_FALSE(fs::exists(bundle / "Helper/PelkoVMHelper.app"));
    EXPECT_EQ(attributesBelow(copy), std::vector<std::string>{});
    EXPECT_FALSE(attributesBelow(sourceHelper()).empty());  // the source keeps its own

    QProcess helper;
    helper.start(QString::fromStdString((copy / executable).string()), {});
    // Waits at most ten seconds. A helper that fails to start also gives false, and the assertion
    // then stops before its output is read.
    ASSERT_TRUE(helper.waitForFinished(10000));
    EXPECT_EQ(helper.readAllStandardOutput().trimmed().toStdString(), (copy / executable).string());
}

TEST_F(HelperCopy, MakesAFreshCopyEachTimeAndReplacesAStaleStagingCopy) {
    const VMHelperBundleManager manager(mainBundle(true));
    const fs::path bundle = vmBundle("Dev.PelkoVM");
    const fs::path copy = manager.copyHelperApp(bundle, sourceHelper());
    // Marks the first copy; the file would survive if the second call wrote over the old tree
    // instead of removing it.
    writeText(copy / "Contents/left over", "");
    writeText(bundle / "Helper/PelkoTools.dmg", "old image");
    // Imitates a call that stopped before the rename, leaving a partly filled staging folder.
    fs::create_directories(bundle / "Helper/PelkoVMHelper.app/Contents");
    writeText(bundle / "Helper/PelkoVMHelper.app/Contents/interrupted", "");
    // The source changes between the calls, so the new text in the copy proves that it was read
    // again.
    writeText(sourceHelper() / "Contents/Info.plist", "new info");

    EXPECT_EQ(manager.copyHelperApp(bundle, sourceHelper()), copy);

    EXPECT_FALSE(fs::exists(copy / "Contents/left over"));
    EXPECT_EQ(readText(copy / "Contents/Info.plist"), "new info");
    EXPECT_EQ(readText(bundle / "Helper/PelkoTools.dmg"), "tools image");
    EXPECT_FALSE(fs::exists(bundle / "Helper/PelkoVMHelper.app"));
}

// An installed program is read-only: its folders are 0555. The copy is made, and made again at
// the next launch, with folders its owner can still write.
TEST_F(HelperCopy, CopiesAReadOnlyInstalledHelperAgainAndAgain) {
    const VMHelperBundleManager manager(mainBundle(false));
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    for (const fs::path& folder :
         {sourceHelper() / "Contents/MacOS", sourceHelper() / "Contents", sourceHelper()})
        fs::permissions(folder, readOnly);
    const fs::path bundle = vmBundle("Dev.PelkoVM");

    const fs::path copy = manager.copyHelperApp(bundle, sourceHelper());
    // The second call has to delete the first copy, which needs write permission on the folders
    // inside it.
    EXPECT_EQ(manager.copyHelperApp(bundle, sourceHelper()), copy);

    EXPECT_EQ(readText(copy / "Contents/Info.plist"), "info");
    // The copy's folders gain just the owner's write bit: 0555 becomes 0755.
    for (const fs::path& folder : {copy / "Contents/MacOS", copy / "Contents", copy})
        EXPECT_EQ(fs::status(folder).permissions(), readOnly | fs::perms::owner_write) << folder;
    for (const fs::path& folder : {sourceHelper(), sourceHelper() / "Contents"})
        fs::permissions(folder, fs::perms::owner_all);  // so the test folder can be removed
}

TEST_F(HelperCopy, SucceedsWithoutAToolsImage) {
    const VMHelperBundleManager manager(mainBundle(false));
    const fs::path bundle = vmBundle("Dev.PelkoVM");
    manager.copyHelperApp(bundle, sourceHelper());
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(bundle / "Helper"))
        entries.push_back(entry.path().filename().string());
    // The exact list also rules out a leftover staging copy and an empty tools image.
    EXPECT_EQ(entries, std::vector<std::string>{"Dev.app"});
}

TEST_F(HelperCopy, NamesTheCopyWithHyphensForColons) {
    const VMHelperBundleManager manager(mainBundle(false));
    // The name "Dev:2" becomes "Dev-2" for the application alone; the bundle folder keeps its
    // colon.
    EXPECT_EQ(manager.copyHelperApp(vmBundle("Dev:2.PelkoVM"), sourceHelper()),
              vmBundle("Dev:2.PelkoVM") / "Helper/Dev-2.app");
}

TEST_F(HelperCopy, AMissingSourceFailsAndLeavesNoCopy) {
    const VMHelperBundleManager manager(mainBundle(false));
    const fs::path bundle = vmBundle("Dev.PelkoVM");
    manager.copyHelperApp(bundle, sourceHelper());
    // The old copy is removed before the source is read, so this failure leaves the bundle without
    // a helper.
    EXPECT_THROW(manager.copyHelperApp(bundle, m_folder.path() / "Missing.app"), FileSystemError);
    EXPECT_FALSE(manager.helperAppExists(bundle));
}

TEST_F(HelperCopy, FindsTheFinalCopyThenTheStagingCopy) {
    const VMHelperBundleManager manager(mainBundle(false));
    const fs::path bundle = vmBundle("Dev.PelkoVM");
    fs::create_directories(bundle);
    EXPECT_EQ(manager.helperAppURL(bundle), std::nullopt);
    EXPECT_FALSE(manager.helperAppExists(bundle));

    // An empty folder is enough, because the lookup checks that a real folder is there and not
    // what it contains.
    fs::create_directories(bundle / "Helper/PelkoVMHelper.app");
    EXPECT_EQ(manager.helperAppURL(bundle), bundle / "Helper/PelkoVMHelper.app");
    EXPECT_TRUE(manager.helperAppExists(bundle));

    // The staging folder is still present, so this shows that the final name takes precedence.
    fs::create_directories(bundle / "Helper/Dev.app");
    EXPECT_EQ(manager.helperAppURL(bundle), bundle / "Helper/Dev.app");
}

TEST_F(HelperCopy, RemoveKeepsHelperWhileTheToolsImageIsInIt) {
    const VMHelperBundleManager manager(mainBundle(true));
    const fs::path bundle = vmBundle("Dev.PelkoVM");
    manager.copyHelperApp(bundle, sourceHelper());
    // Puts a staging folder beside the final copy, so one removal has to clear both.
    fs::create_directories(bundle / "Helper/PelkoVMHelper.app");

    manager.removeHelperApp(bundle);
    EXPECT_FALSE(manager.helperAppExists(bundle));
    // The tools image is not deleted by removeHelperApp, and as long as it is there "Helper" is
    // not empty and stays.
    EXPECT_TRUE(fs::exists(bundle / "Helper/PelkoTools.dmg"));

    fs::remove(bundle / "Helper/PelkoTools.dmg");
    manager.removeHelperApp(bundle);
    EXPECT_FALSE(fs::exists(bundle / "Helper"));
    EXPECT_TRUE(fs::exists(bundle));
    // With no "Helper" folder the call returns early, so repeating a removal does not fail.
    manager.removeHelperApp(bundle);  // nothing left to remove
}

TEST_F(HelperCopy, FindsTheHelperOfAnApplicationDirectory) {
    // Has to come before mainBundle() is called, since that call creates the helper which the next
    // line finds.
    EXPECT_EQ(VMHelperBundleManager::findHelper(MainBundle(m_application)), std::nullopt);
    EXPECT_EQ(VMHelperBundleManager::findHelper(mainBundle(false)), sourceHelper());
}

// The build assembles build/PelkoVM.app beside build/lib, where this library is loaded from.
TEST(VMHelperBundleManager, FindsTheHelperOfTheBuildsApplicationDirectory) {
    const auto helper = VMHelperBundleManager::findHelperInMainBundle();
    // An assertion rather than an expectation, because the optional is dereferenced below.
    ASSERT_TRUE(helper) << MainBundle::current().bundleURL();
    EXPECT_EQ(*helper, MainBundle::current().bundleURL() / "Contents/PlugIns/Helpers/PelkoVMHelper.app");
    EXPECT_EQ(MainBundle::current().bundleURL().filename(), "PelkoVM.app");
    EXPECT_TRUE(fs::exists(*helper / executable));
    EXPECT_TRUE(MainBundle::current().urlForResource("PelkoTools", "dmg"));
}

namespace {

// A link the bundle arrived with, where the copy goes, to a folder or file outside the bundle.
struct PlantedLinkRow {
    // Becomes the suffix of the test's name, so it must be unique among the rows and free of
    // spaces and punctuation.
    const char* name;
    // Below the bundle: "Helper", "Helper/Dev.app", …
    const char* link;
    // The link leads to the outside folder itself, else to its file "sentinel".
    bool toFolder;
};

// Adds the row parameter to the ordinary fixture, so these tests share its folders and helper
// functions.
class HelperCopyPlantedLink : public HelperCopy, public ::testing::WithParamInterface<PlantedLinkRow> {};

}  // namespace

TEST_P(HelperCopyPlantedLink, TheCopyStaysInTheBundleAndLeavesTheLinkTargetAlone) {
    const PlantedLinkRow& row = GetParam();
    const VMHelperBundleManager manager(mainBundle(true));
    const fs::path bundle = vmBundle("Dev.PelkoVM");
    // Shaped like a helper folder, so that following the link would find items to replace.
    const fs::path outside = m_folder.path() / "Elsewhere";
    // These are the final and staging names for this bundle, the very items copyHelperApp removes
    // before it copies.
    for (const char* item : {"Dev.app", "PelkoVMHelper.app"}) {
        fs::create_directories(outside / item);
        writeText(outside / item / "sentinel", "keep");
    }
    writeText(outside / "PelkoTools.dmg", "someone's image");
    writeText(outside / "sentinel", "keep");
    // For "Helper" this makes just the bundle; for "Helper/Dev.app" it also makes a real "Helper"
    // to hold the link.
    fs::create_directories((bundle / row.link).parent_path());
    // For example, the row "Helper/Dev.app" with toFolder true makes Dev.app a link to the whole
    // Elsewhere folder.
    fs::create_symlink(row.toFolder ? outside : outside / "sentinel", bundle / row.link);

    const fs::path copy = manager.copyHelperApp(bundle, sourceHelper());

    EXPECT_EQ(copy, bundle / "Helper/Dev.app");
    EXPECT_FALSE(fs::is_symlink(bundle / row.link));
    // symlink_status is needed here, as a plain is_directory would follow a link to a folder and
    // pass.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(bundle / "Helper")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(copy)));
    EXPECT_EQ(readText(copy / "Contents/Info.plist"), "info");
    // Writing through a link at this name would change the outside file, so the old entry is
    // removed before the image is copied.
    EXPECT_EQ(readText(bundle / "Helper/PelkoTools.dmg"), "tools image");
    EXPECT_EQ(readText(outside / "Dev.app/sentinel"), "keep");
    EXPECT_EQ(readText(outside / "PelkoVMHelper.app/sentinel"), "keep");
    EXPECT_EQ(readText(outside / "PelkoTools.dmg"), "someone's image");
    EXPECT_EQ(readText(outside / "sentinel"), "keep");
    // The contents checks would miss an added item, so the whole listing is compared. It is sorted
    // because directory iteration has no fixed order.
    std::vector<std::string> outsideEntries;
    for (const auto& entry : fs::directory_iterator(outside))
        outsideEntries.push_back(entry.path().filename().string());
    std::sort(outsideEntries.begin(), outsideEntries.end());
    EXPECT_EQ(outsideEntries,
              (std::vector<std::string>{"Dev.app", "PelkoTools.dmg", "PelkoVMHelper.app", "sentinel"}));
}

// The rows cover the names copyHelperApp writes to: the folder, the final copy, the staging copy
// and the tools image.
INSTANTIATE_TEST_SUITE_P(
    Rows, HelperCopyPlantedLink,
    ::testing::Values(PlantedLinkRow{"HelperToAFolder", "Helper", true},
                      PlantedLinkRow{"HelperToAFile", "Helper", false},
                      PlantedLinkRow{"CopyToAFolder", "Helper/Dev.app", true},
                      PlantedLinkRow{"StagingCopyToAFolder", "Helper/PelkoVMHelper.app", true},
                      PlantedLinkRow{"ToolsImageToAFile", "Helper/PelkoTools.dmg", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the link stays in place: lookup and removal stop at it, whereas copyHelperApp replaces it
// with a real folder.
TEST_F(HelperCopy, AHelperFolderThatIsALinkIsNeitherFoundNorEmptied) {
    const VMHelperBundleManager manager(mainBundle(false));
    const fs::path bundle = vmBundle("Dev.PelkoVM");
    const fs::path outside = m_folder.path() / "Elsewhere";
    fs::create_directories(outside / "Dev.app");
    fs::create_directories(outside / "PelkoVMHelper.app");
    fs::create_directories(bundle);
    fs::create_symlink(outside, bundle / "Helper");

    // Both application names exist behind the link, so a lookup that followed it would return a
    // path.
    EXPECT_EQ(manager.helperAppURL(bundle), std::nullopt);
    manager.removeHelperApp(bundle);

    EXPECT_TRUE(fs::is_directory(outside / "Dev.app"));
    EXPECT_TRUE(fs::is_directory(outside / "PelkoVMHelper.app"));
    EXPECT_TRUE(fs::is_symlink(bundle / "Helper"));
}
