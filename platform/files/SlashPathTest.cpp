// Paths as text: the folder holding each, and whether one lies at or under another, for relative
// and absolute paths, with names that share a start without one holding the other.
#include "platform/files/SlashPath.h"

#include <gtest/gtest.h>

#include <string>

namespace pelko::platform {
namespace {

TEST(SlashPathTest, TheFolderThatHoldsAPath) {
    struct Row {
        std::string path;
        std::string parent;
    };
    const Row rows[] = {
        {"a/b/c", "a/b"}, {"a", ""}, {"", ""}, {"/a", ""}, {"/a/b", "/a"}, {"a\xff/b\x01", "a\xff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(parentOf(row.path), row.parent);
    }
}

TEST(SlashPathTest, APathLiesAtOrUnderAFolderOnlyAfterAWholePart) {
    struct Row {
        const char* path;
        const char* folder;
        bool atOrUnder;
    };
    const Row rows[] = {
        {"a", "a", true},
        {"a/b", "a", true},
        {"a/b/c", "a/b", true},
        {"ab", "a", false},
        {"a", "a/b", false},
        {"a.b/c", "a", false},
        {"b/a", "a", false},
        {"a", "", true},
        {"", "", true},
        {"/a/b", "/a", true},
        {"/ab", "/a", false},
        {"/a", "/", true},
        {"/", "/", true},
        {"a", "/", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " in " + row.folder);
        EXPECT_EQ(isAtOrUnder(row.path, row.folder), row.atOrUnder);
    }
}

}  // namespace
}  // namespace pelko::platform
