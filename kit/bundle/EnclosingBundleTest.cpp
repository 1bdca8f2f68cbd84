// Where a new, cloned or renamed VM may go: never below another VM's bundle, by the path as
// written or by where its folders lead.
#include "kit/bundle/EnclosingBundle.h"

#include "kit/bundle/BundleTestSupport.h"
#include "kit/bundle/MachineBundleTestSupport.h"
#include "kit/bundle/VMController.h"
#include "kit/bundle/VMCreationTestSupport.h"
#include "kit/bundle/VMError.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

namespace {

struct EnclosingRow {
    // Also becomes the last part of the test's name, so it has to be unique among the rows and
    // made of letters, digits and underscores.
    const char* name;
    // Below the test folder, which holds the bundle "VMs/Outer.PelkoVM", the plain folder
    // "VMs/Plain", "ToOuter" (a link to the bundle) and "ToPlain" (a link to the plain folder).
    const char* path;
    // Below the test folder (the folder resolved for a path through a link); "" when the path is
    // not inside a bundle.
    const char* outer;
};

class EnclosingBundleTest : public ::testing::TestWithParam<EnclosingRow> {};

// Builds the same small tree for each row, calls refuseBundleInsideBundle directly and compares
// the whole message. Nothing is created at the row's path itself.
TEST_P(EnclosingBundleTest, RefusesAPathBelowABundle) {
    const EnclosingRow& row = GetParam();
    BundleFolder folder;
    // Resolved up front, because the check reports a bundle found through a link by its resolved
    // path. If the temporary folder itself lay behind a link, the expected text would otherwise
    // differ.
    const fs::path root = fs::canonical(folder.path());
    fs::create_directories(root / "VMs/Outer.PelkoVM/Sub");
    fs::create_directories(root / "VMs/Plain");
    fs::create_symlink(root / "VMs/Outer.PelkoVM", root / "ToOuter");
    fs::create_symlink(root / "VMs/Plain", root / "ToPlain");
    const fs::path path = root / row.path;

    // Stays empty when nothing is thrown, so accepted and refused rows share one comparison at the
    // end.
    std::string refusal;
    try {
        refuseBundleInsideBundle(path);
    } catch (const VMError& error) {
        refusal = error.message();
    }
    // The first character of `outer` is the terminating null for "", which picks the empty
    // expectation. For a path through a link the message mixes two views: the path as written,
    // under "ToOuter", and the bundle where it really lies, under "VMs".
    const std::string expected = *row.outer
                                     ? "The path " + (root / row.path).lexically_normal().string() +
                                           " is inside the VM bundle " + (root / row.outer).string() + "."
                                     : "";
    EXPECT_EQ(refusal, expected);
}

// The first seven rows are refused and the last six accepted. "Later.PelkoVM" is never created, so
// its name alone has to be enough. In "OutOfTheBundleAgain" the ".." cancels the bundle's name
// before any folder is looked at. The names "Outer.PelkoVMs" and "Outer.PelkoVM.old" contain the
// extension without ending in it.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnclosingBundleTest,
    ::testing::Values(
        EnclosingRow{"DirectlyInside", "VMs/Outer.PelkoVM/Inner.PelkoVM", "VMs/Outer.PelkoVM"},
        EnclosingRow{"DeeperInside", "VMs/Outer.PelkoVM/Sub/Deeper/Inner.PelkoVM", "VMs/Outer.PelkoVM"},
        EnclosingRow{"InsideABundleNotMadeYet", "VMs/Later.PelkoVM/Inner.PelkoVM", "VMs/Later.PelkoVM"},
        EnclosingRow{"TheOutermostIsNamed", "VMs/Outer.PelkoVM/Middle.PelkoVM/Inner.PelkoVM",
                     "VMs/Outer.PelkoVM"},
        EnclosingRow{"ExtensionInAnotherCase", "VMs/Other.pelkovm/Inner.PelkoVM", "VMs/Other.pelkovm"},
        EnclosingRow{"ThroughALinkToABundle", "ToOuter/Inner.PelkoVM", "VMs/Outer.PelkoVM"},
        EnclosingRow{"ThroughALinkBelowABundle", "ToOuter/Sub/Inner.PelkoVM", "VMs/Outer.PelkoVM"},
        EnclosingRow{"TheBundleItself", "VMs/Outer.PelkoVM", ""},
        EnclosingRow{"BesideTheBundle", "VMs/Inner.PelkoVM", ""},
        EnclosingRow{"OutOfTheBundleAgain", "VMs/Outer.PelkoVM/../Inner.PelkoVM", ""},
        EnclosingRow{"AFolderNamedLikeTheBundleAndMore", "VMs/Outer.PelkoVMs/Inner.PelkoVM", ""},
        EnclosingRow{"AFolderWithTheExtensionInside", "VMs/Outer.PelkoVM.old/Inner.PelkoVM", ""},
        EnclosingRow{"ThroughALinkToAPlainFolder", "ToPlain/Inner.PelkoVM", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A VM "Inner" that ended up inside "Outer" by hand: none of the operations adds another there.
struct NestedOperationRow {
    const char* name;
    // Gets both bundles, and each row leaves unnamed the one it does not use. The call is expected
    // to throw VMError.
    std::function<void(const VMController&, const fs::path& outer, const fs::path& inner)> operation;
    // Below the outer bundle.
    const char* refusedPath;
};

class EnclosingBundleOperations : public ::testing::TestWithParam<NestedOperationRow> {};

// Goes through the controller's public operations instead of the check itself, so it also fails
// when one of them stops making the check or makes it after changing files.
TEST_P(EnclosingBundleOperations, RefuseAndLeaveTheOuterBundleAsItWas) {
    const NestedOperationRow& row = GetParam();
    BundleFolder folder;
    const fs::path root = fs::canonical(folder.path());
    VMStoredConfig installed = sampleConfig();
    installed.installed = true;
    const fs::path outer = makeMachineBundle(root, "Outer.PelkoVM", installed);
    const fs::path inner = makeMachineBundle(outer, "Inner.PelkoVM", installed);
    // Taken once both bundles are in place, so that a later difference can come only from the
    // operation.
    const auto before = treeContents(outer);

    try {
        row.operation(VMController(root), outer, inner);
        // FAIL returns from the test at once, so an operation that went through is reported here
        // and the trees are not compared.
        FAIL() << "not refused";
    } catch (const VMError& error) {
        EXPECT_EQ(error.message(), "The path " + (outer / row.refusedPath).string() +
                                       " is inside the VM bundle " + outer.string() + ".");
    }
    // The message alone would not show a half-made bundle or a changed name left behind in the
    // outer bundle; equal contents do.
    EXPECT_EQ(treeContents(outer), before);
}

// Create names its target by a full path, while Clone and Rename get a bare name and are refused
// for a path beside "Inner", which lies in the outer bundle. In each row the name is given without
// the extension and the message carries it.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnclosingBundleOperations,
    ::testing::Values(NestedOperationRow{"Create",
                                         [](const VMController& controller, const fs::path& outer,
                                            const fs::path&) {
                                             std::ostringstream out;
                                             // The restore image is given the folder above the
                                             // outer bundle, so preparing it does not disturb the
                                             // contents being compared.
                                             controller.initVM(
                                                 outer / "New", std::nullopt,
                                                 smallInitOptions(writeRestoreImage(outer.parent_path())),
                                                 out);
                                         },
                                         "New.PelkoVM"},
                      NestedOperationRow{"Clone",
                                         [](const VMController& controller, const fs::path&,
                                            const fs::path& inner) { controller.cloneVM(inner, "Copy"); },
                                         "Copy.PelkoVM"},
                      NestedOperationRow{"Rename",
                                         [](const VMController& controller, const fs::path&,
                                            const fs::path& inner) { controller.renameVM(inner, "Renamed"); },
                                         "Renamed.PelkoVM"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
