// Folders that no watch tells of are committed in one walk from the root: each named folder is
// stored with all it holds, as a visit of it would store it, and nothing beside them in the folders
// above them is looked at, also beside names that sort between a folder's own paths.
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TreeContents.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::modeOf;
using pelko::testing::writeFile;

// An empty disk of 64 MiB and its working copy "work" beside it.
class GuestDiskStoreFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        std::ofstream(disk, std::ios::binary).put('\0');
        fs::resize_file(disk, 64 << 20);
    }

    QTemporaryDir folder;
    const fs::path top{folder.path().toStdString()};
    const fs::path disk = top / "disk.img";
    const fs::path root = top / "work";
};

// The store's work runs as the user nobody, whom modes bind: root reads a shut folder as it is, so
// under root nothing would be widened and nothing would need putting back.
TEST_F(GuestDiskStoreFoldersTest, FoldersWalkedTogetherAreStoredAsVisitsOfEachWouldStoreThem) {
    for (const char* path : {"p/a/sub", "p/a-b", "p/b/inner", "p/c", "shut/in", "untold"})
        fs::create_directories(root / path);
    writeFile(root / "p/a/x", "old x");
    writeFile(root / "p/a/sub/s", "old s");
    writeFile(root / "p/a-b/y", "old y");
    writeFile(root / "p/a.txt", "old a.txt");
    writeFile(root / "p/b/inner/z", "old z");
    writeFile(root / "shut/in/w", "old w");
    writeFile(root / "untold/u", "old u");
    // Shut to its owner too: each walk must widen it to go through, and give it its mode back.
    fs::permissions(root / "shut", fs::perms::none);
    const std::string findings = pelko::testing::runUnprivileged(top, [&]() -> std::string {
        GuestDiskStore store(disk);
        store.commit(root);
        const std::string firstCommit = modeOf(root / "shut") == 0 ? "" : "The first commit left it widened.";

        // The guest changes things in the named folders and beside them, unwatched.
        fs::permissions(root / "shut", fs::perms(0700));
        writeFile(root / "p/a/x", "new x");
        writeFile(root / "p/a/new", "new file");
        writeFile(root / "p/a/sub/s", "new s");
        writeFile(root / "p/a-b/y", "new y");
        writeFile(root / "p/a.txt", "new a.txt");
        fs::remove_all(root / "p/b");
        fs::remove(root / "p/c");
        writeFile(root / "p/c", "a file now");
        writeFile(root / "shut/in/w", "new w");
        fs::create_directories(root / "fresh/deep");
        writeFile(root / "fresh/deep/f", "fresh f");
        writeFile(root / "fresh/g", "fresh g");
        writeFile(root / "untold/u", "new u");
        writeFile(root / "told.txt", "told");
        fs::permissions(root / "shut", fs::perms::none);

        // "p/a/sub" lies in "p/a"; "fresh/deep" in a folder the disk lacks, taken whole; "untold/u"
        // changed where nothing names it, "told.txt" is named on its own.
        store.commit(root, {"told.txt"}, {"p/a", "p/a/sub", "p/b", "p/c", "shut/in", "fresh/deep"});
        return firstCommit;
    });
    EXPECT_EQ(findings, "");

    EXPECT_EQ(modeOf(root / "shut"), mode_t(0)) << "a shut folder on the way keeps its mode";
    const fs::path back = top / "back";
    GuestDiskStore(disk).restore(back);
    const std::map<std::string, std::string> expected{
        {"fresh", "<folder>"},
        {"fresh/deep", "<folder>"},
        {"fresh/deep/f", "fresh f"},
        {"fresh/g", "fresh g"},
        {"p", "<folder>"},
        {"p/a", "<folder>"},
        {"p/a/new", "new file"},
        {"p/a/sub", "<folder>"},
        {"p/a/sub/s", "new s"},
        {"p/a/x", "new x"},
        {"p/a-b", "<folder>"},
        {"p/a-b/y", "old y"},
        {"p/a.txt", "old a.txt"},
        {"p/c", "a file now"},
        {"shut", "<folder>"},
        {"shut/in", "<folder>"},
        {"shut/in/w", "new w"},
        {"told.txt", "told"},
        {"untold", "<folder>"},
        {"untold/u", "old u"},
    };
    fs::permissions(back / "shut", fs::perms(0700));
    EXPECT_EQ(pelko::testing::treeContents(back), expected);
    EXPECT_EQ(readGuestDiskUnstored(disk), std::vector<GuestDiskUnstoredEntry>{});
    EXPECT_FALSE(fs::exists(top / ".disk.img.widened")) << "no widened mode stays noted";
}

// A named folder that stands under no folder now, or cannot be reached, is visited on its own,
// which tells the disk what became of it; the walk goes on to the others.
TEST_F(GuestDiskStoreFoldersTest, AFolderTheWalkDoesNotMeetIsVisitedOnItsOwn) {
    for (const char* path : {"gone/a", "link/b", "kept/c"})
        fs::create_directories(root / path);
    writeFile(root / "gone/a/f", "f");
    writeFile(root / "link/b/f", "f");
    writeFile(root / "kept/c/f", "old");
    GuestDiskStore store(disk);
    store.commit(root);

    fs::remove_all(root / "gone");
    fs::remove_all(root / "link");
    fs::create_directories(top / "elsewhere/b");
    writeFile(top / "elsewhere/b/f", "outside");
    fs::create_directory_symlink(top / "elsewhere", root / "link");
    writeFile(root / "kept/c/f", "new");
    store.commit(root, {}, {"gone/a", "link/b", "kept/c"});

    const fs::path back = top / "back";
    store.restore(back);
    const auto contents = pelko::testing::treeContents(back);
    EXPECT_FALSE(contents.count("gone/a")) << "a folder that is gone is gone from the disk";
    EXPECT_FALSE(contents.count("link/b/f")) << "nothing is read through a link";
    EXPECT_EQ(contents.at("kept/c/f"), "new");
}

}  // namespace
}  // namespace pelko::platform
