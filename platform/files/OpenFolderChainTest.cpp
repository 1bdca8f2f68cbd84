// A folder deep in a tree is reached through real folders only: a link or a file where a folder
// of the path should be stops the walk, whatever it names.
#include "platform/files/OpenFolderChain.h"

#include "platform/testing/FolderChain.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// The notes of the folders the chain opens are what keeps their owner's modes known across a
// crash: each is noted while still shut, and told again once the chain has left it, its mode put
// back through the folder itself, or left as it is when the chain can no longer reach it.
TEST(OpenFolderChainTest, TellsItsNotesOfEachFolderItOpensAndLeaves) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path top = directory.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(top, [&]() -> std::string {
        fs::create_directories(top / "root/a/b/c");
        fs::create_directory(top / "root/refused");
        for (const char* folder : {"a/b/c", "a/b", "a", "refused"})
            fs::permissions(top / "root" / folder, fs::perms::none);
        const auto modeOf = [&](const char* path) {
            struct stat status {};
            return ::lstat((top / "root" / path).c_str(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
        };
        std::string found;
        std::vector<std::string> told;
        const WideningNotes notes{[&](const std::string& path, WidenedMode&) {
                                      if (modeOf(path.c_str()) != 0)
                                          found += path + " is noted once widened.\n";
                                      told.push_back("before " + path);
                                      return path != "refused";
                                  },
                                  [&](const std::string& path) { told.push_back("after " + path); }};
        const auto root = OpenFolder::open(top / "root");
        {
            OpenFolderChain chain(*root, S_IRUSR | S_IXUSR, {}, notes);
            if (!chain.folder("a/b/c"))
                found += "a/b/c is not reached: " + std::string(std::strerror(errno)) + ".\n";
            errno = 0;
            if (chain.folder("refused") || errno != EACCES)
                found += "A folder whose note is refused is opened.\n";
            if (!chain.folder("a/b/c"))
                found += "a/b/c is not reached again.\n";
            // Out of the chain's reach: "a" is another folder by now, "b" lies elsewhere. Moving
            // "b" takes writing it and "a"; both get the mode the chain gave them back.
            const auto readable = fs::perms::owner_read | fs::perms::owner_exec;
            fs::permissions(top / "root/a", fs::perms::owner_all);
            fs::permissions(top / "root/a/b", fs::perms::owner_all);
            fs::rename(top / "root/a/b", top / "root/b");
            fs::permissions(top / "root/b", readable);
            fs::permissions(top / "root/a", readable);
            fs::rename(top / "root/a", top / "root/a-moved");
            fs::create_directory(top / "root/a");
            chain.clear();
            told.push_back("cleared");
        }
        // Opened down to a/b/c and left for "refused", which stays shut; opened down again, and
        // left as the chain is cleared.
        const std::vector<std::string> expected{
            "before a", "before a/b", "before a/b/c", "after a/b/c", "after a/b", "after a",
            "before refused",
            "before a", "before a/b", "before a/b/c", "after a/b/c", "after a/b", "after a",
            "cleared"};
        if (told != expected)
            found += "The notes were not told of each folder before it opened and after it left.\n";
        for (const auto& [path, mode] : std::vector<std::pair<const char*, mode_t>>{
                 {"b", 0}, {"b/c", 0}, {"a-moved", 0500}, {"refused", 0}}) {
            if (modeOf(path) != mode)
                found += std::string(path) + " has mode " + std::to_string(modeOf(path)) + ".\n";
            ::chmod((top / "root" / path).c_str(), 0700);
        }
        return found;
    });
    EXPECT_EQ(findings, "");
}

// A chain thousands of folders deep, some shut to their owner (000) or closed to writing (500).
constexpr int kDeepLevels = 2000;

mode_t deepLevelMode(int level) {
    return level % 250 == 0 ? 0000 : level % 250 == 125 ? 0500 : 0700;
}

std::string deepPath(int levels) {
    std::string path;
    for (int level = 1; level <= levels; ++level)
        path += level == 1 ? "d" : "/d";
    return path;
}

// What differs from deepLevelMode in the modes of the chain "d" below `top`, levels counted from
// `first`.
std::string modeFindings(const fs::path& top, int first, int levels) {
    std::ostringstream findings;
    const auto modes = pelko::testing::folderChainModes(top, "d");
    if (int(modes.size()) != levels)
        findings << top.filename() << " holds " << modes.size() << " levels rather than " << levels << ".\n";
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i] != deepLevelMode(first + int(i)))
            findings << "level " << first + int(i) << " has mode " << std::oct << modes[i] << std::dec << ".\n";
    return findings.str();
}

// Going down and up a tree far deeper than the descriptors a process may hold, as an ordinary user
// whom modes bind: every folder is reached, every mode the chain opened is put back, also when a
// folder the chain is in moves elsewhere meanwhile.
TEST(OpenFolderChainTest, GoesThousandsOfFoldersDeepWithAFewDescriptorsAndPutsEveryModeBack) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const fs::path top = directory.path().toStdString();
    const std::string findings = pelko::testing::runUnprivileged(
        top,
        [&]() -> std::string {
            fs::create_directory(top / "root");
            if (!pelko::testing::makeFolderChain(top / "root", kDeepLevels, "d"))
                return "The chain cannot be made.";
            pelko::testing::setFolderChainModes(top / "root", "d", deepLevelMode);
            const auto root = OpenFolder::open(top / "root");
            std::string found;
            int putBack = 0;
            {
                OpenFolderChain chain(*root, S_IRWXU, [&](const std::string&, const struct stat&) { ++putBack; });
                const OpenFolder* deepest = chain.folder(deepPath(kDeepLevels));
                if (!deepest || !deepest->entryStatus("bottom"))
                    found += "The deepest folder is not reached: " + std::string(std::strerror(errno)) + ".\n";
                if (!chain.makeFolders(deepPath(kDeepLevels - 3) + "/e/f", 0700))
                    found += "No folders are made deep down: " + std::string(std::strerror(errno)) + ".\n";
                if (!chain.folder(deepPath(kDeepLevels / 2)) || !chain.folder(deepPath(kDeepLevels)))
                    found += "The chain does not go up and down again.\n";
                // Level 1000 moves up to the root while the chain is below it.
                const OpenFolder* above = chain.folder(deepPath(kDeepLevels / 2 - 1));
                const std::string moved = deepPath(kDeepLevels / 2 - 1);
                chain.folder(deepPath(kDeepLevels * 3 / 4));
                if (!above || ::renameat(root->descriptor(), (moved + "/d").c_str(), root->descriptor(), "moved") != 0)
                    found += "Level 1000 cannot be moved.\n";
                if (!chain.folder("d"))
                    found += "The chain does not come back up past a folder moved away.\n";
                if (!chain.folder(deepPath(kDeepLevels / 2 - 1)))
                    found += "The chain does not go down again to the moved folder's place.\n";
            }
            if (putBack == 0)
                found += "No mode was put back.\n";
            found += modeFindings(top / "root", 1, kDeepLevels / 2 - 1);
            struct stat moved {};
            if (::lstat((top / "root/moved").c_str(), &moved) != 0 || (moved.st_mode & 07777) != deepLevelMode(1000))
                found += "The moved folder's mode is not put back.\n";
            ::chmod((top / "root/moved").c_str(), 0700);
            found += modeFindings(top / "root/moved", 1001, kDeepLevels / 2);
            ::chmod((top / "root/moved").c_str(), deepLevelMode(1000));
            // Handed back open, so that the temporary folder goes.
            root->remove("moved");
            root->remove("d");
            return found;
        },
        32);
    EXPECT_EQ(findings, "");
}

TEST(OpenFolderChainTest, SplitsAPathIntoItsFolderAndName) {
    EXPECT_EQ(OpenFolderChain::split("a/b/c"), std::pair(std::string_view("a/b"), std::string_view("c")));
    EXPECT_EQ(OpenFolderChain::split("c"), std::pair(std::string_view(), std::string_view("c")));
}

}  // namespace
}  // namespace pelko::platform
