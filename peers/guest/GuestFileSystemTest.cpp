// Guest path resolution: every path lands inside the root or a share, or is refused.
#include "peers/guest/GuestFileSystem.h"

#include "peers/guest/GuestError.h"
#include "platform/testing/CaseName.h"
#include "platform/testing/TreeContents.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

namespace fs = std::filesystem;

namespace pelko::guest {
namespace {

// Checks how guest paths turn into host paths, and that nothing outside the root is touched on the
// way. A table of inputs drives normalize alone; the other tests share a fixture that builds a
// fresh root with an "outside" folder beside it, both in one temporary folder. Links planted
// between the two show which paths resolve refuses, and shares taken from "outside" show naming,
// read-only state and their separate boundary. The last two tests put links where the guest's own
// folders belong, before construction and after it, and then look at "outside" for changes.
struct NormalizeRow {
    const char* input;
    const char* guest;
};

class GuestFileSystemNormalizeTest : public ::testing::TestWithParam<NormalizeRow> {};

// Constructing the file system makes folders on disk, so even this text-only check needs a
// temporary root.
TEST_P(GuestFileSystemNormalizeTest, PathsAreTakenAsTheGuestWouldTakeThem) {
    QTemporaryDir folder;
    const GuestFileSystem files(folder.path().toStdString(), "ann");
    EXPECT_EQ(files.normalize(GetParam().input), GetParam().guest);
}

// Relative input starts at /Users/ann: in "../../../../etc" the first two ".." reach "/", the
// other two stay there, and "/etc" is left. "~bob" names another user's home by text alone, as no
// such folder is made here.
INSTANTIATE_TEST_SUITE_P(
    Paths, GuestFileSystemNormalizeTest,
    ::testing::Values(NormalizeRow{"~", "/Users/ann"}, NormalizeRow{"~/Documents/", "/Users/ann/Documents"},
                      NormalizeRow{"Downloads/a.txt", "/Users/ann/Downloads/a.txt"},
                      NormalizeRow{"", "/Users/ann"}, NormalizeRow{"/", "/"}, NormalizeRow{"/../..", "/"},
                      NormalizeRow{"/a/./b/../c", "/a/c"}, NormalizeRow{"~bob/x", "/Users/bob/x"},
                      NormalizeRow{"//etc//passwd", "/etc/passwd"}, NormalizeRow{"../../../../etc", "/etc"}),
    [](const auto& info) { return platform::testing::caseName(info.index, info.param.input); });

class GuestFileSystemTest : public ::testing::Test {
protected:
    // Only "outside" is made here; the root is left missing, so the constructor has to make it.
    void SetUp() override {
        m_root = fs::path(m_folder.path().toStdString()) / "root";
        m_outside = fs::path(m_folder.path().toStdString()) / "outside";
        fs::create_directories(m_outside);
        m_files = std::make_unique<GuestFileSystem>(m_root, "ann");
    }
    // Declared before m_files, so it is destroyed after it: the tree is removed only once the file
    // system has let go of its open root.
    QTemporaryDir m_folder;
    fs::path m_root;
    fs::path m_outside;
    std::unique_ptr<GuestFileSystem> m_files;
};

TEST_F(GuestFileSystemTest, MakesTheHomeFolderAndResolvesInsideTheRoot) {
    EXPECT_TRUE(fs::is_directory(m_root / "Users" / "ann"));
    // The first ".." cancels "etc" and the second has nothing above "/" to climb to, which leaves
    // "/hosts". No such file exists, and a missing last name still resolves.
    const auto location = m_files->resolve("/etc/../../hosts");
    EXPECT_EQ(location.guest, "/hosts");
    // Compared with the canonical root, since the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(location.host, fs::canonical(m_root) / "hosts");
    EXPECT_FALSE(location.readOnly);
}

TEST_F(GuestFileSystemTest, LinksThatLeadOutAreRefusedAndThoseThatStayInAreFollowed) {
    const fs::path home = m_root / "Users" / "ann";
    fs::create_directory_symlink(m_outside, home / "out");
    // The target does not exist, yet the link must be refused: a file created through it would
    // land outside the root.
    fs::create_symlink(m_outside / "later.txt", home / "dangling");
    // A relative target counts from the folder holding the link: from root/Users/ann three steps
    // up is the root's parent, where "outside" lies, while the two steps of "top" stop at the root
    // itself.
    fs::create_directory_symlink("../../..", home / "up");
    fs::create_directory_symlink("../..", home / "top");
    fs::create_symlink("loop", home / "loop");
    const char* refused[] = {"~/out", "~/out/file", "~/dangling", "~/up", "~/up/outside"};
    for (const char* path : refused) {
        try {
            m_files->resolve(path);
            // Records the failure without ending the test, so the remaining paths are still tried.
            ADD_FAILURE() << path << " was not refused";
        } catch (const GuestError& error) {
            EXPECT_EQ(error.status(), kit::HTTPStatus::forbidden) << path;
        }
    }
    EXPECT_EQ(m_files->resolve("~/top/Users").host, fs::canonical(m_root) / "Users");
    EXPECT_THROW(m_files->resolve("~/loop"), GuestError);
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end at "a" and be an ordinary path.
    EXPECT_THROW(m_files->resolve(std::string("a\0b", 3)), GuestError);
}

TEST_F(GuestFileSystemTest, SharesAppearByNameAndKeepTheirOwnBoundary) {
    const fs::path docs = m_outside / "Docs";
    const fs::path other = m_outside / "more" / "Docs";
    fs::create_directories(docs);
    fs::create_directories(other);
    // Leads into the guest's own root, which is still outside this share: a path is held to the
    // share it entered by, not to everything the guest can reach.
    fs::create_directory_symlink(m_root, docs / "back");
    m_files->setShares({{"tag", docs, true}, {"tag", other, false}});
    EXPECT_EQ(m_files->mounts(),
              (std::vector<GuestFileSystem::Mount>{{"Docs", docs, true}, {"Docs-2", other, false}}));
    const auto list = m_files->resolve("/Volumes/My Shared Files");
    EXPECT_TRUE(list.isShareList);
    const auto inside = m_files->resolve("/Volumes/My Shared Files/Docs/a.txt");
    EXPECT_EQ(inside.host, fs::canonical(docs) / "a.txt");
    EXPECT_TRUE(inside.readOnly);
    EXPECT_FALSE(m_files->resolve("/Volumes/My Shared Files/Docs-2").readOnly);
    EXPECT_THROW(m_files->resolve("/Volumes/My Shared Files/Docs/back"), GuestError);
    EXPECT_THROW(m_files->resolve("/Volumes/My Shared Files/Nope"), GuestError);
}

// A name after the slash in the tag wins over the folder's own: b is a folder "Docs" mounted as
// "Docs-2", and c a folder "Docs-2" mounted as "Docs-3". The lone "Docs" then finds the plain
// name, "-2" and "-3" taken and becomes "Docs-4".
TEST_F(GuestFileSystemTest, EntriesOfASharedSetKeepTheirNames) {
    const fs::path a = m_outside / "a" / "Docs";
    const fs::path b = m_outside / "b" / "Docs";
    const fs::path c = m_outside / "c" / "Docs-2";
    const fs::path d = m_outside / "d" / "Docs";
    for (const auto& folder : {a, b, c, d})
        fs::create_directories(folder);
    // The set names its entries; a lone share whose own name is taken moves to the next free one.
    m_files->setShares(
        {{"tag/Docs", a, false}, {"tag/Docs-2", b, true}, {"tag/Docs-3", c, false}, {"lone", d, false}});
    EXPECT_EQ(m_files->mounts(),
              (std::vector<GuestFileSystem::Mount>{
                  {"Docs", a, false}, {"Docs-2", b, true}, {"Docs-3", c, false}, {"Docs-4", d, false}}));
}

// The file is never created, so the mapping works from the path alone, and the space in its name
// comes back unescaped.
TEST_F(GuestFileSystemTest, GuestPathOfAHostFileInsideTheRoot) {
    EXPECT_EQ(m_files->guestPathOf(m_files->hostHome() / "Desktop" / "a b.txt"),
              "/Users/ann/Desktop/a b.txt");
}

// The root is the working copy of a disk that may come from someone else: the guest's own folders
// are made inside it whatever the disk holds in their place, and nothing elsewhere is made or
// changed; the log is told what was replaced.
TEST_F(GuestFileSystemTest, TheGuestsOwnFoldersAreMadeInsideWhateverStandsInTheirPlace) {
    std::ofstream(m_outside / "file") << "someone's file";
    // Taken after the file is written and closed, so that any later difference comes from a
    // constructor below.
    const auto before = pelko::testing::treeContents(m_outside);
    struct Row {
        const char* entry;
        bool link;  // a link to a folder elsewhere, else a file
        const char* told;
    };
    const Row rows[] = {
        {"Users", true, "Replaced the link /Users with the folder the guest needs there."},
        {"Users/ann", true, "Replaced the link /Users/ann with the folder the guest needs there."},
        {"Volumes", true, "Replaced the link /Volumes with the folder the guest needs there."},
        {"Volumes/My Shared Files", true,
         "Replaced the link /Volumes/My Shared Files with the folder the guest needs there."},
        {"Users", false, "Replaced the file /Users with the folder the guest needs there."},
    };
    int count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entry);
        // A new root for each row, so that one row's replaced folders cannot satisfy the next.
        const fs::path root =
            fs::path(m_folder.path().toStdString()) / ("planted-" + std::to_string(count++));
        // Makes only what lies above the entry: for "Volumes/My Shared Files" a real "Volumes", so
        // the planted link is the single thing out of place.
        fs::create_directories((root / row.entry).parent_path());
        if (row.link)
            fs::create_directory_symlink(m_outside, root / row.entry);
        else
            std::ofstream(root / row.entry) << "a file";
        const GuestFileSystem files(root, "ann");
        EXPECT_EQ(pelko::testing::treeContents(m_outside), before);
        // symlink_status looks at the entry itself; a plain is_directory would follow a link left
        // in place and pass.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "Users")));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(files.hostHome())));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "Volumes")));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "Volumes/My Shared Files")));
        // Equality with a single sentence also shows that folders merely missing are made without
        // being reported.
        EXPECT_EQ(files.replaced(), std::vector<std::string>{row.told});
        EXPECT_EQ(files.resolve("~").host, fs::canonical(root) / "Users/ann");
    }
}

// The guest's folder swapped for a link to a folder elsewhere while the guest runs (a resume
// writing its queued files, say): the guest's own files go on being written where its folder
// was opened, and nothing is made elsewhere.
TEST_F(GuestFileSystemTest, OwnFilesGoWhereTheRootWasOpenedWhateverItsPathNamesLater) {
    const fs::path moved = fs::path(m_folder.path().toStdString()) / "moved";
    // An open descriptor stays with its folder through a rename, so m_files still holds the folder
    // now called "moved".
    fs::rename(m_root, moved);
    fs::create_directory_symlink(m_outside, m_root);

    m_files->writeOwnFile("/Users/ann/Desktop/notes.txt", "queued bytes");

    // SetUp left this folder empty; a write that went by the root's path would have made "Users"
    // here.
    EXPECT_TRUE(fs::is_empty(m_outside));
    std::ifstream in(moved / "Users/ann/Desktop/notes.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "queued bytes");
}

}  // namespace
}  // namespace pelko::guest
