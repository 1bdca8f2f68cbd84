/*
 * Checks the resource lookup against a real temporary folder: the same query is made before and
 * after the file appears, then with another extension.
 */
#include "kit/bundle/MainBundle.h"

#include "kit/bundle/BundleTestSupport.h"

#include <gtest/gtest.h>

using namespace pelko::kit;
using namespace pelko::kit::testing;
namespace fs = std::filesystem;

TEST(MainBundle, FindsResourcesOnlyWhenTheyExist) {
    BundleFolder folder;
    const MainBundle bundle(folder.path() / "Main.app");
    EXPECT_EQ(bundle.urlForResource("PelkoTools", "dmg"), std::nullopt);
    fs::create_directories(folder.path() / "Main.app/Contents/Resources");
    // An empty file is enough, because the lookup asks whether something exists and does not read
    // it.
    writeText(folder.path() / "Main.app/Contents/Resources/PelkoTools.dmg", "");
    EXPECT_EQ(bundle.urlForResource("PelkoTools", "dmg"),
              folder.path() / "Main.app/Contents/Resources/PelkoTools.dmg");
    EXPECT_EQ(bundle.urlForResource("PelkoTools", "iso"), std::nullopt);
}
