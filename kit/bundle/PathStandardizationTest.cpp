/*
 * Runs tables of inputs through the path functions and compares the resulting text. Expected
 * values that depend on the machine, namely the current directory, the home folder and the user's
 * own account entry, are looked up at run time, so the tables hold for whoever runs them. The
 * sample paths need not exist, since the functions work on text.
 */
#include "kit/bundle/PathStandardization.h"

#include <gtest/gtest.h>
#include <QDir>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

using namespace pelko::kit;

TEST(PathStandardization, StandardizesLexically) {
    // The relative row and the empty one are expected under this directory, so it must not change
    // before the loop below.
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"/a/b/c", "/a/b/c"},
        {"/a/./b//c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../..", "/"},
        {"/", "/"},
        {"//a///b", "/a/b"},
        {"relative/x", cwd + "/relative/x"},
        {"", cwd},
        {"/a/b/.", "/a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(standardizedPath(c.input), c.expected) << c.input;
}

TEST(PathStandardization, ExpandsTildesOfTheUserAndOfNamedUsers) {
    const std::string home = QDir::homePath().toStdString();
    // The entry lives in static storage of the C library, and a later lookup may overwrite it; the
    // table therefore copies the name and home into strings before expandingTilde is called.
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"~", home},
        {"~/Downloads/a.ipsw", home + "/Downloads/a.ipsw"},
        {"~" + std::string(me->pw_name) + "/x", std::string(me->pw_dir) + "/x"},
        {"~no-such-user-here/x", "~no-such-user-here/x"},
        {"/a/~/b", "/a/~/b"},
        {"x~", "x~"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expandingTilde(c.input), c.expected) << c.input;
}

TEST(PathStandardization, StandardizedAbsolutePathExpandsThenStandardizes) {
    const std::string home = QDir::homePath().toStdString();
    // The order matters: standardizing first would put the current directory before the "~", which
    // would then no longer be at the front to expand.
    EXPECT_EQ(standardizedAbsolutePath("~/a/../b/"), home + "/b");
    EXPECT_EQ(standardizedAbsolutePath("/srv//share/."), "/srv/share");
}

TEST(PathStandardization, SplitsComponentsAndExtensions) {
    struct Case {
        std::string path, last, extension, name;
    } cases[] = {
        {"/VMs/Dev.PelkoVM", "Dev.PelkoVM", "PelkoVM", "Dev"},
        {"/VMs/Dev.PelkoVM/", "Dev.PelkoVM", "PelkoVM", "Dev"},
        {"/VMs/a.b.PelkoVM", "a.b.PelkoVM", "PelkoVM", "a.b"},
        {"/VMs/.PelkoVM", ".PelkoVM", "PelkoVM", ""},
        {"/VMs/plain", "plain", "", "plain"},
        {"/", "/", "", "/"},
        {"disk.img", "disk.img", "img", "disk"},
    };
    // The input is printed with a mismatch because the rows share these three checks.
    for (const auto& c : cases) {
        EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(lastPathComponentDeletingExtension(c.path), c.name) << c.path;
    }
}
