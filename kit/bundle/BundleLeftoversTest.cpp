/*
 * Checks the cheap look at a bundle's names that decides whether its clean-ups are called for. A
 * table of folder and file names is laid out in real bundles, one fresh bundle per row, and the
 * answer is compared with the expected one. A second test covers paths that cannot be listed at
 * all. No clean-up runs here.
 */
#include "kit/bundle/BundleLeftovers.h"

#include "kit/bundle/BundleTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

// Only what a clean-up would act on sends the load through the clean-ups' own listings: a VM that
// has run keeps hidden entries of its own, and those alone must not cost a library's start.
TEST(BundleLeftovers, OnlyNamesTheCleanUpsActOnCallForThem) {
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::vector<std::string> files;
        bool mayHoldLeftovers;
    };
    // The false rows include near misses: a temporary's name with nothing after "tmp-", one with
    // capital hexadecimal digits, and ".install-temp" without an identifier. Sixteen lowercase
    // digits do count. "..notes.tmp-" has two dots because the file being written, ".notes",
    // brings its own.
    const Case cases[] = {
        {"nothing hidden", {}, {"icon.png"}, false},
        {"the disk's working folder of a VM that has run", {".disk.img.files"}, {}, false},
        {"hidden entries of a person's own",
         {".disk.img.files", ".cache"},
         {".notes", ".config.json.tmp-", ".config.json.tmp-0123456789ABCDEF", ".install-temp"},
         false},
        {"a write cut short", {".disk.img.files"}, {".config.json.tmp-0123456789abcdef"}, true},
        {"a write of a hidden file cut short", {}, {"..notes.tmp-fedcba9876543210"}, true},
        {"a revert cut short",
         {".disk.img.files", ".revert-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11"},
         {},
         true},
        {"an installation cut short", {".install-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11"}, {}, true},
        {"a snapshot being taken or deleted when it was cut short",
         {".snapshot-temp-0F6C5B1E-3C61-4B8E-9E0B-2D0D7B1A6C11"},
         {},
         true},
    };
    for (const Case& c : cases) {
        BundleFolder folder;
        const fs::path bundle = folder.makeBundle("Dev.PelkoVM");
        for (const std::string& name : c.folders)
            fs::create_directory(bundle / name);
        // The text is arbitrary, as only names are looked at. Every bundle also holds the
        // "config.json" from makeBundle, which must not count either.
        for (const std::string& name : c.files)
            writeText(bundle / name, "mine");
        EXPECT_EQ(bundleMayHoldLeftovers(bundle), c.mayHoldLeftovers) << c.what;
    }
}

TEST(BundleLeftovers, ABundleThatCannotBeListedLeavesTheDecisionToTheCleanUps) {
    BundleFolder folder;
    // Listing fails in two ways, for a path that does not exist and for one that is a file; both
    // must answer true.
    EXPECT_TRUE(bundleMayHoldLeftovers(folder.path() / "Missing.PelkoVM"));
    const fs::path file = folder.path() / "File.PelkoVM";
    writeText(file, "not a folder");
    EXPECT_TRUE(bundleMayHoldLeftovers(file));
}
