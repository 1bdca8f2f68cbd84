// A folder deep in a tree is reached through real folders only: a link or a file where a folder
// of the path should be stops the walk, whatever it names.
#include "platform/files/OpenFolderChain.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <cerrno>
#include <fstream>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenFolderChainTest, ReachesFoldersThroughRealFoldersOnly) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path top = directory.path().toStdString();
    fs::create_directories(top / "elsewhere/inner");
    fs::create_directories(top / "root/a/b/c");
    fs::create_directories(top / "root/a-b");
    fs::create_directory_symlink(top / "elsewhere", top / "root/a/link");
    fs::create_directory_symlink("b", top / "root/a/near");
    std::ofstream(top / "root/a/file") << "a file";
    const auto root = OpenFolder::open(top / "root");
    ASSERT_TRUE(root);
    OpenFolderChain chain(*root);

    struct Row {
        const char* path;
        int error;  // 0: reached
    };
    // In an order that keeps, drops and takes up again folders of the chain.
    const Row rows[] = {
        {"a/b/c", 0},
        {"a/b", 0},
        {"a-b", 0},
        {"a/b/c", 0},
        {"a/link", ENOTDIR},
        {"a/link/inner", ENOTDIR},
        {"a/near", ENOTDIR},
        {"a/file", ENOTDIR},
        {"a/missing", ENOENT},
        {"a/../a", EINVAL},
        {"a//b", EINVAL},
        {"a/./b", EINVAL},
        {"", 0},
        {"a", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        errno = 0;
        const OpenFolder* folder = chain.folder(row.path);
        if (row.error != 0) {
            EXPECT_EQ(folder, nullptr);
            EXPECT_EQ(errno, row.error);
            continue;
        }
        ASSERT_NE(folder, nullptr);
        struct stat reached {};
        struct stat expected {};
        ASSERT_EQ(::fstat(folder->descriptor(), &reached), 0);
        ASSERT_EQ(::stat((top / "root" / row.path).c_str(), &expected), 0);
        EXPECT_EQ(reached.st_ino, expected.st_ino);
        EXPECT_EQ(folder->path(), std::string(row.path).empty() ? top / "root" : top / "root" / row.path);
    }
}

TEST(OpenFolderChainTest, SplitsAPathIntoItsFolderAndName) {
    EXPECT_EQ(OpenFolderChain::split("a/b/c"), std::pair(std::string_view("a/b"), std::string_view("c")));
    EXPECT_EQ(OpenFolderChain::split("c"), std::pair(std::string_view(), std::string_view("c")));
}

}  // namespace
}  // namespace pelko::platform
