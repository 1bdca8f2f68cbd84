// What the working copy holds while the machine is stopped is the guest's: what was put into it
// reaches the disk at the next start however the machine last stopped, a record of another moment
// put back beside the disk (a backup of the bundle's small files) spares nothing of it, and a kill
// anywhere between the stop and the next start's look loses nothing.
#include "platform/files/OpenFolder.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskStoreTestSupport.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/TreeContents.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::treeContents;
using pelko::testing::writeFile;
using WorkingCopy = GuestDiskStore::WorkingCopy;

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class GuestDiskStoppedCopyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    // A bundle whose guest stored a few files, the disk holding all of its working copy.
    void makeBundle() {
        fs::remove_all(m_bundle);
        fs::create_directories(m_bundle);
        std::ofstream(m_disk, std::ios::binary) << "payload";
        fs::resize_file(m_disk, 16 << 20);
        GuestDiskStore(m_disk).checkOut(m_root);
        writeFile(m_root / "Users/u/edited.txt", "the guest's text");
        writeFile(m_root / "Users/u/deleted.txt", "deleted on the host");
        writeFile(m_root / "Users/u/kept.txt", "kept");
        GuestDiskStore(m_disk).commit(m_root);
    }

    OpenFolder root() const {
        auto folder = OpenFolder::open(m_root);
        EXPECT_TRUE(folder);
        return std::move(*folder);
    }

    // While the machine is stopped: a file added, one edited and one deleted on the host.
    void editOnTheHost() const {
        writeFile(m_root / "Users/u/added.txt", "put there while the machine was stopped");
        writeFile(m_root / "Users/u/edited.txt", "edited while the machine was stopped");
        fs::remove(m_root / "Users/u/deleted.txt");
    }

    // What the disk alone holds, checked out into a folder of its own.
    std::map<std::string, std::string> stored() {
        const fs::path peek = m_top / ("peek-" + std::to_string(m_peeks++));
        GuestDiskStore(m_disk).restore(peek);
        auto found = treeContents(peek);
        fs::remove_all(peek);
        return found;
    }

    QTemporaryDir m_folder;
    const fs::path m_top{m_folder.path().toStdString()};
    const fs::path m_bundle = m_top / "bundle";
    const fs::path m_disk = m_bundle / "disk.img";
    const fs::path m_root = GuestDiskStore::workingFolder(m_disk);
    int m_peeks = 0;
};

// Whoever put it there and however the machine last stopped, what its own working copy holds is
// the guest's: the start after (the one a snapshot or clone of the stopped machine makes too)
// stores it, and the disk alone then holds what the guest is shown.
TEST_F(GuestDiskStoppedCopyTest, WhatTheHostPutIntoAStoppedWorkingCopyReachesTheDisk) {
    struct Row {
        const char* name;
        // How the guest stopped: cleanly (the disk holding all it wrote), or cut short after a write.
        bool clean;
        std::function<void()> onTheHost;
    };
    const Row rows[] = {
        {"added, edited, deleted after a clean stop", true, [&] { editOnTheHost(); }},
        {"added, edited, deleted after a crash", false, [&] { editOnTheHost(); }},
        {"a tree copied over it after a clean stop (rsync -a, no --delete)", true,
         [&] {
             const fs::path source = m_top / "source";
             fs::remove_all(source);
             writeFile(source / "Users/u/edited.txt", "the source's text");
             writeFile(source / "Users/u/more/new.txt", "new");
             fs::copy(source, m_root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        makeBundle();
        if (!row.clean)
            writeFile(m_root / "Users/u/crash.txt", "written, then killed before its write-back");
        row.onTheHost();
        const auto shown = treeContents(m_root);
        auto folder = root();
        GuestDiskStore(m_disk).checkOut(folder);
        EXPECT_EQ(treeContents(m_root), shown) << "The working copy is the guest's.";
        EXPECT_EQ(stored(), shown) << "The disk holds what the guest is shown.";
    }
}

// The guest wrote crash.txt and was killed before its write-back; the bundle's small files beside
// the disk (the records) were then put back from a backup taken at the clean stop before. The
// start keeps the working copy, and its write-back (the writer's first) stores crash.txt.
TEST_F(GuestDiskStoppedCopyTest, ARecordPutBackFromABackupSparesNothing) {
    makeBundle();
    std::map<fs::path, std::string> backup;
    for (const auto& entry : fs::directory_iterator(m_bundle))
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(".disk.img."))
            backup[entry.path()] = bytesOf(entry.path());
    ASSERT_FALSE(backup.empty());
    {
        auto folder = root();
        EXPECT_EQ(GuestDiskStore(m_disk).checkOutBeside(folder, {}, {}), WorkingCopy::kept);
        writeFile(m_root / "Users/u/crash.txt", "written, then killed before its write-back");
    }
    for (const auto& [file, bytes] : backup)
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto folder = root();
    GuestDiskStore store(m_disk);
    EXPECT_EQ(store.checkOutBeside(folder, {}, {}), WorkingCopy::kept);
    store.commit(folder, {""});
    EXPECT_EQ(stored(), treeContents(m_root));
    EXPECT_EQ(stored().count("Users/u/crash.txt"), 1u);
}

// The host's edits while stopped, the next start up to "is running" and the guest's write just
// before a kill, with the process killed at each host call they make in turn: the start after it
// keeps the working copy as it was left and the disk then holds it all.
TEST_F(GuestDiskStoppedCopyTest, AKillBetweenACleanStopAndTheNextLookLosesNothing) {
    bool ended = false;
    for (int kill = 1; !ended; ++kill) {
        ASSERT_LT(kill, 200) << "The stop and the start end.";
        SCOPED_TRACE("killed at call " + std::to_string(kill));
        makeBundle();
        ended = testing::endsUnlessKilledAtCall(kill, [&](const GuestDiskFault& killAt) {
            GuestDiskStore store(m_disk, {}, std::nullopt, killAt);
            auto folder = root();
            editOnTheHost();
            store.checkOutBeside(folder, {}, {});
            writeFile(m_root / "Users/u/crash.txt", "written, then killed before its write-back");
        });
        const auto left = treeContents(m_root);
        auto folder = root();
        GuestDiskStore(m_disk).checkOut(folder);
        EXPECT_EQ(treeContents(m_root), left) << "The working copy is kept as it was left.";
        EXPECT_EQ(stored(), left) << "The disk takes all of it.";
        if (ended) {
            EXPECT_EQ(left.count("Users/u/crash.txt"), 1u);
        }
    }
}

}  // namespace
}  // namespace pelko::platform
