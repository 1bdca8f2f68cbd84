// Someone's files beside the disk: nothing a disk or a working copy of someone else's making holds
// reaches them, writes through to them or reads them into the disk.
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"

#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

namespace pelko::platform::testing {
namespace {

namespace fs = std::filesystem;

// Someone's files beside the disk, which nothing the disk or its working copy holds may change.
class GuestDiskStoreOutsideTest : public GuestDiskStoreTest {
protected:
    void SetUp() override {
        GuestDiskStoreTest::SetUp();
        fs::create_directories(outside() / "folder");
        writeFile(outside() / "folder/data", "someone's data");
        writeFile(outside() / "file", "someone's file");
        fs::permissions(outside() / "file", fs::perms(0644));
    }
    fs::path outside() const { return path("outside"); }
};

// A disk of someone else's making that asks for what no commit writes is refused as damaged, and
// nothing outside the working copy is reached on the way, in either format.
TEST_F(GuestDiskStoreOutsideTest, ADiskThatLeadsOutsideIsRefusedAndReachesNothing) {
    using testing::GuestDiskState;
    const std::string file = (outside() / "file").string();
    const std::string folder = (outside() / "folder").string();
    struct Case {
        const char* name;
        GuestDiskState state;
    };
    const Case cases[] = {
        {"version 1: a link, then a folder of its name",
         GuestDiskState(1).link("x", file).folder("x", 04777)},
        {"version 1: a link, then a file of its name",
         GuestDiskState(1).link("x", file).file("x", "planted")},
        {"version 1: a link to a folder, then an entry under it",
         GuestDiskState(1).link("x", folder).file("x/planted", "planted")},
        {"version 1: a folder given twice", GuestDiskState(1).folder("x").folder("x", 0700)},
        {"version 1: a file given twice", GuestDiskState(1).file("x", "first").file("x", "second")},
        {"version 1: a link given twice", GuestDiskState(1).link("x", "a").link("x", "b")},
        {"version 1: a name that climbs out", GuestDiskState(1).file("../planted", "planted")},
        {"version 1: a name that climbs out further in",
         GuestDiskState(1).folder("a").file("a/../../planted", "planted")},
        {"version 1: an absolute name", GuestDiskState(1).file(file, "planted")},
        {"version 1: a name with an empty part", GuestDiskState(1).folder("a").file("a//planted", "planted")},
        {"version 1: a name of a dot", GuestDiskState(1).folder(".", 04777)},
        {"version 1: an empty name", GuestDiskState(1).folder("", 04777)},
        {"index: a link, then a folder of its name", GuestDiskState(2).link("x", file).folder("x", 04777)},
        {"index: a name given twice", GuestDiskState(2).folder("x").folder("x", 04777)},
        {"index: a link to a folder, then an entry under it",
         GuestDiskState(2).link("x", folder).file("x/planted", "planted")},
        {"index: a name that climbs out", GuestDiskState(2).file("../planted", "planted")},
        {"index: an absolute name", GuestDiskState(2).file(file, "planted")},
        {"index: a name with an empty part", GuestDiskState(2).folder("a").file("a//planted", "planted")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = listing(outside());
        const fs::path disk = makeDisk(4 << 20);
        c.state.writeTo(disk);
        const fs::path root = emptyFolder();
        try {
            GuestDiskStore(disk).checkOut(root);
            ADD_FAILURE() << "The disk was taken.";
        } catch (const VirtError& error) {
            EXPECT_EQ(error.message(),
                      "The guest's files in the disk image '" + disk.string() + "' are damaged.");
        }
        EXPECT_EQ(listing(outside()), before);
        EXPECT_FALSE(fs::exists(path("planted")));
        fs::remove(disk);
    }
}

// The working copy is in the bundle too: whatever someone planted in it is replaced by what the
// disk holds, and nothing is written through it.
TEST_F(GuestDiskStoreOutsideTest, AWorkingCopyOfSomeoneElsesMakingIsMendedAndNeverWrittenThrough) {
    const fs::path disk = makeDisk(4 << 20);
    const fs::path source = path("source");
    writeFile(source / "notes.txt", "the guest's notes");
    writeFile(source / "docs/a.txt", "the guest's document");
    fs::create_symlink("docs/a.txt", source / "link");
    GuestDiskStore(disk).commit(source);
    const auto committed = listing(source);

    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> plant;
    };
    const Case cases[] = {
        {"the working copy is a link to a folder elsewhere",
         [&](const fs::path& root) {
             fs::remove_all(root);
             fs::create_directory_symlink(outside() / "folder", root);
         }},
        {"a file is a second name of a file elsewhere",
         [&](const fs::path& root) { fs::create_hard_link(outside() / "file", root / "notes.txt"); }},
        {"a file is a link to a file elsewhere",
         [&](const fs::path& root) { fs::create_symlink(outside() / "file", root / "notes.txt"); }},
        {"a folder is a link to a folder elsewhere",
         [&](const fs::path& root) { fs::create_directory_symlink(outside() / "folder", root / "docs"); }},
        {"a link is a folder holding a second name of a file elsewhere",
         [&](const fs::path& root) {
             fs::create_directory(root / "link");
             fs::create_hard_link(outside() / "file", root / "link/x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = listing(outside());
        const fs::path root = emptyFolder();
        c.plant(root);
        GuestDiskStore(disk).checkOut(root);
        EXPECT_EQ(listing(outside()), before);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root)));
        EXPECT_EQ(listing(root), committed);
    }
}

// A folder of the working copy, or the working copy itself, swapped for a link to a folder
// elsewhere while the guest works: the write-back that follows reads nothing through the link,
// and the disk never holds someone else's bytes.
TEST_F(GuestDiskStoreOutsideTest, AFolderSwappedForALinkWhileTheGuestWorksIsNeverReadThrough) {
    struct Row {
        const char* name;
        const char* swapped;  // relative to the root, "" for the root itself
        std::set<std::string> changed;
    };
    const Row rows[] = {
        {"a folder, its file reported", "Users/u/Docs", {"Users/u/Docs/data"}},
        {"a folder and its file reported", "Users/u/Docs", {"Users/u/Docs", "Users/u/Docs/data"}},
        {"a folder above it", "Users", {"Users/u/Docs/data", "Users/u/Docs"}},
        {"the working copy itself", "", {"", "file", "folder/data"}},
    };
    int count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path disk = path("disk-" + std::to_string(count));
        {
            std::ofstream(disk, std::ios::binary) << m_payload;
            fs::resize_file(disk, 16 << 20);
        }
        const fs::path root = path("root-" + std::to_string(count++));
        writeFile(root / "Users/u/Docs/data", "the guest's data");
        GuestDiskStore store(disk);
        store.commit(root);
        const auto opened = OpenFolder::open(root);
        ASSERT_TRUE(opened);

        const fs::path swapped = std::string(row.swapped).empty() ? root : root / row.swapped;
        fs::rename(swapped, swapped.string() + "-aside");
        fs::create_directory_symlink(
            std::string(row.swapped) == "Users/u/Docs" ? outside() / "folder" : outside(), swapped);
        store.commit(*opened, row.changed);

        const fs::path restored = emptyFolder();
        GuestDiskStore(disk).restore(restored);
        for (auto it = fs::recursive_directory_iterator(restored); it != fs::recursive_directory_iterator();
             ++it) {
            if (!it->is_regular_file() || it->is_symlink())
                continue;
            std::ifstream in(it->path());
            std::string text;
            std::getline(in, text);
            EXPECT_TRUE(text.find("someone's") == std::string::npos) << it->path();
        }
    }
}

}  // namespace
}  // namespace pelko::platform::testing
