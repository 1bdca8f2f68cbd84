// Paths as text: the folder holding each, whether one is plain and relative, and whether one lies
// at or under another, for relative and absolute paths, with names that share a start without one
// holding the other.
#include "platform/files/SlashPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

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

// A plain relative path leads nowhere outside its folder: no part climbs, stays or is empty, and
// nothing starts at the root or hides a NUL.
TEST(SlashPathTest, APlainRelativePathHasOnlyNamedParts) {
    struct Row {
        std::string path;
        bool plain;
    };
    const Row rows[] = {
        {"a", true},   {"a/b/c", true},  {"..a/b.", true}, {"a/...", true}, {"\xff/\x01", true},
        {"", false},   {"/a", false},    {"a/", false},    {"a//b", false}, {".", false},
        {"..", false}, {"a/./b", false}, {"a/..", false},  {"../a", false}, {std::string("a\0b", 3), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(isPlainRelativePath(row.path), row.plain);
    }
}

// A set ordered folder by folder keeps what lies under a path in one run, also beside names that
// only start with the folder's own name and sort between its paths byte by byte.
TEST(SlashPathTest, ASetOrderedByFoldersKeepsWhatLiesUnderAPathTogether) {
    const SlashPathSet all{"b", "a.txt", "a/c/d", "a", "a-b", "a/c", "a\xff", ""};
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()),
              (std::vector<std::string>{"", "a", "a/c", "a/c/d", "a-b", "a.txt", "a\xff", "b"}));

    SlashPathSet left = all;
    eraseAtOrUnder(left, "a");
    EXPECT_EQ(std::vector<std::string>(left.begin(), left.end()),
              (std::vector<std::string>{"", "a-b", "a.txt", "a\xff", "b"}));

    // None of these lies under another, as the callers keep their folders.
    const SlashPathSet folders{"a-b", "a/c", "d", "e/f\xff"};
    struct Row {
        const char* path;
        bool atOrUnder;
        bool atOrAbove;
    };
    const Row rows[] = {
        {"a/c", true, true},    {"a/c/x/y", true, false}, {"a/cd", false, false}, {"a/b", false, false},
        {"a", false, true},     {"a-b/z", true, false},   {"a-", false, false},   {"d", true, true},
        {"c", false, false},    {"e", false, true},       {"e/f", false, false},  {"e/f\xff/g", true, false},
        {"", false, true},      {"z", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(isAtOrUnderAny(folders, row.path), row.atOrUnder);
        EXPECT_EQ(isAtOrAboveAny(folders, row.path), row.atOrAbove);
    }
    EXPECT_FALSE(isAtOrUnderAny(SlashPathSet{}, "a"));
    EXPECT_TRUE(isAtOrUnderAny(SlashPathSet{""}, "a/b"));
}

// Folders added one by one keep none under another, whatever their order: the set then answers
// isAtOrUnderAny for every path as the folders added would one by one.
TEST(SlashPathTest, FoldersAddedKeepNoneUnderAnother) {
    struct Row {
        std::vector<std::string> added;
        std::vector<std::string> kept;
    };
    const Row rows[] = {
        {{"a/b/c", "a/b-c", "a/b"}, {"a/b", "a/b-c"}},
        {{"a/b", "a/b/c", "a/b-c", "a/b.c"}, {"a/b", "a/b-c", "a/b.c"}},
        {{"a/b-c/d", "a/b/c", "a"}, {"a"}},
        {{"x", "a/b", ""}, {""}},
        {{"", "a"}, {""}},
        {{"ab", "a", "a\xff/b"}, {"a", "ab", "a\xff/b"}},
    };
    for (const Row& row : rows) {
        SlashPathSet folders;
        for (std::size_t i = 0; i < row.added.size(); ++i) {
            const auto before = row.added.begin() + std::ptrdiff_t(i);
            const bool under = std::any_of(row.added.begin(), before, [&](const std::string& earlier) {
                return isAtOrUnder(*before, earlier);
            });
            EXPECT_EQ(insertOutermost(folders, *before), !under) << *before;
        }
        EXPECT_EQ(std::vector<std::string>(folders.begin(), folders.end()), row.kept);
        for (const char* path : {"a", "a/b", "a/b/c", "a/b-c", "a/b-c/d", "a/bc", "ab", "b", "x/y", ""}) {
            const bool underAdded =
                std::any_of(row.added.begin(), row.added.end(),
                            [&](const std::string& folder) { return isAtOrUnder(path, folder); });
            EXPECT_EQ(isAtOrUnderAny(folders, path), underAdded) << path;
        }
    }
}

}  // namespace
}  // namespace pelko::platform
