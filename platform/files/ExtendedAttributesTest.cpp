/*
 * Runs the attribute functions on a real temporary folder, so its filesystem must support user
 * attributes. A folder and a file nested inside it each get one, which lets a single removal on
 * the folder show that it reaches the contents too.
 */
#include "platform/files/ExtendedAttributes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

namespace fs = std::filesystem;
using namespace pelko::platform;

TEST(ExtendedAttributes, StoresUnderTheUserNamespaceAndRemovesRecursively) {
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::create_directories(root / "App.app/Contents");
    { std::ofstream(root / "App.app/Contents/file") << "x"; }

    setExtendedAttribute(root / "App.app", "com.apple.quarantine", "0081;abc");
    setExtendedAttribute(root / "App.app/Contents/file", "origin", "guest");
    EXPECT_EQ(extendedAttribute(root / "App.app", "com.apple.quarantine"), "0081;abc");
    // The listing gives the stored name, prefix included, although the attribute was set without
    // it.
    EXPECT_EQ(extendedAttributeNames(root / "App.app"),
              std::vector<std::string>{"user.com.apple.quarantine"});
    EXPECT_EQ(extendedAttribute(root / "App.app", "absent"), std::nullopt);

    removeExtendedAttributesRecursively(root / "App.app");
    EXPECT_TRUE(extendedAttributeNames(root / "App.app").empty());
    EXPECT_TRUE(extendedAttributeNames(root / "App.app/Contents/file").empty());
    EXPECT_THROW(setExtendedAttribute(root / "missing", "a", "b"), fs::filesystem_error);
}
