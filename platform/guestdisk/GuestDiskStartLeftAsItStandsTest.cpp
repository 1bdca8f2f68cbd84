// What a start cannot bring to the disk's state is named: after a revert, a tree nested deeper
// than a path reaches goes from the working copy as the revert said, or, where it goes deeper
// still than a removal reaches, stays as it stands and the record beside the disk names it, so
// that the stop's word on what is not stored says so.
#include "platform/guestdisk/GuestDiskStore.h"

#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/testing/FolderChain.h"
#include "platform/virt/VirtError.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

// Folders of 200-byte names: 20 of them below "deep" reach 4,024 bytes of path, the 21st lies past
// the longest a path names.
const std::string chainName(200, 'c');

struct Row {
    const char* name;
    // The folders of the chain below "deep" when the snapshot is taken (none: no "deep" at all), and
    // when the revert comes.
    int snapshotLevels;
    int guestLevels;
    // What the start leaves of the chain: all of it, or the folders the snapshot holds.
    bool leftAsItStands;
};

const Row rows[] = {
    {"a folder past the longest path under folders the snapshot holds", 21, 21, false},
    {"a tree past two longest paths under folders the snapshot holds", 21, 45, true},
    {"a tree past the longest path the snapshot lacks", 0, 21, false},
    {"a tree past two longest paths the snapshot lacks", 0, 45, true},
};

void makeChain(const fs::path& root, int levels) {
    fs::create_directories(root / "deep");
    ASSERT_TRUE(pelko::testing::makeFolderChain(root / "deep", levels, chainName));
}

TEST(GuestDiskStartLeftAsItStandsTest, ATreeARevertDropsGoesOrIsNamed) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const fs::path bundle = folder.path().toStdString();
        const fs::path disk = bundle / "disk.img";
        std::ofstream(disk, std::ios::binary) << "PKVMBOOT";
        fs::resize_file(disk, 16 << 20);
        const fs::path root = GuestDiskStore::workingFolder(disk);
        GuestDiskStore(disk).checkOut(root);
        std::ofstream(root / "other.txt") << "other";
        if (row.snapshotLevels > 0)
            makeChain(root, row.snapshotLevels);
        // The snapshot holds what a path reaches of the chain: its stop names the rest.
        GuestDiskStore(disk).commit(root);
        EXPECT_EQ(guestDiskUnstoredSentence(disk).has_value(), row.snapshotLevels > 20);
        fs::copy_file(disk, bundle / "snapshot.img");

        if (row.guestLevels > row.snapshotLevels) {
            fs::remove_all(root / "deep");
            makeChain(root, row.guestLevels);
        }
        GuestDiskStore(disk).commit(root);
        // The revert: the snapshot's disk in place, and what the bundle noted of the working copy gone.
        fs::copy_file(bundle / "snapshot.img", disk, fs::copy_options::overwrite_existing);
        ASSERT_EQ(GuestDiskStore::forgetWorkingCopy(disk), 0);
        try {
            GuestDiskStore(disk).checkOut(root);
        } catch (const VirtError& error) {
            ADD_FAILURE() << error.message();
        }
        const int levels = pelko::testing::folderChainLength(root / "deep", chainName);
        EXPECT_EQ(levels, row.leftAsItStands ? row.guestLevels : std::min(row.snapshotLevels, 20));
        EXPECT_TRUE(fs::exists(root / "other.txt"));
        // What stays is named, by the start and by every stop after it.
        for (const char* when : {"after the start", "after the stop"}) {
            SCOPED_TRACE(when);
            const auto sentence = guestDiskUnstoredSentence(disk);
            EXPECT_EQ(sentence.has_value(), row.leftAsItStands) << sentence.value_or("");
            if (sentence) {
                EXPECT_NE(sentence->find("paths longer than the disk keeps"), std::string::npos) << *sentence;
            }
            GuestDiskStore(disk).commit(root);
        }
        // A path reaches every piece again, so the temporary folder can go.
        pelko::testing::cutFolderChain(root / "deep", chainName);
    }
}

}  // namespace
}  // namespace pelko::platform
