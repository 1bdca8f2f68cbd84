// A commit killed while a folder the guest shut is open for reading leaves that folder's mode known
// beside the disk, and the next start gives the guest its mode back; a record of someone else's
// making changes nothing outside the working copy and gives no entry a mode a commit never took.
#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskWidenedTestSupport.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/UnprivilegedRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using pelko::testing::modeOf;
using pelko::testing::writeFile;

namespace pelko::platform::testing {
namespace {

struct CrashRow {
    const char* name;
    // The shut entry, relative to the working copy, and its mode as the guest set it.
    const char* entry;
    bool folder;
    mode_t mode;
};

const CrashRow crashRows[] = {
    {"FolderShut", "Private", true, 0000},
    {"FolderWriteOnly", "Private", true, 0200},
    {"NestedFolderShut", "Private/Deeper", true, 0000},
    {"FileShut", "Private/secret.bin", false, 0000},
};

class GuestDiskWidenedCrashTest : public ::testing::TestWithParam<CrashRow> {};

// The commit runs in a child that is killed while the entry is open for reading. `heldBefore`: the disk already holds the entry with the mode the guest
// gives it (the guest shut it before the last commit), so that only the record tells the start
// over the kept working copy the mode from before.
std::string crashFindings(const CrashRow& row, bool heldBefore) {
    const WidenedScratch scratch;
    if (!scratch.isValid())
        return "no scratch folder";
    return pelko::testing::runUnprivileged(scratch.top(), [&]() -> std::string {
        std::ostringstream out;
        scratch.makeDisk();
        const fs::path disk = scratch.disk();
        const fs::path root = scratch.root();
        const fs::path entry = root / row.entry;
        const fs::path file = row.folder ? entry / "big.bin" : entry;
        writeFile(file, std::string(1 << 20, 'a'));
        if (heldBefore)
            ::chmod(entry.c_str(), row.mode);
        GuestDiskStore(disk).commit(root);

        // The guest rewrites the file and shuts the entry; the commit of that is cut short.
        ::chmod(entry.c_str(), row.folder ? 0700 : 0600);
        writeFile(file, std::string(1 << 20, 'b'));
        ::chmod(entry.c_str(), row.mode);
        if (!commitKilledWhileReading(disk, root))
            out << "the commit was not killed; ";
        if (modeOf(entry) == row.mode)
            out << "the entry was not open when the commit was killed; ";

        GuestDiskStore store(disk);
        store.checkOut(root);
        if (modeOf(entry) != row.mode)
            out << "the entry has mode " << std::oct << modeOf(entry) << std::dec << " after the start; ";
        const auto index = store.currentIndex();
        const auto known = index.find(row.entry);
        if (known == index.end() || known->second.mode != row.mode)
            out << "the disk does not hold the entry's mode; ";
        if (fs::exists(fs::symlink_status(guestDiskWidenedRecord(disk))))
            out << "the record stays; ";
        // Opened again for the temporary folder's removal.
        for (fs::path step = entry; step != root; step = step.parent_path())
            ::chmod(step.c_str(), 0700);
        return out.str();
    });
}

TEST_P(GuestDiskWidenedCrashTest, TheNextStartGivesTheGuestItsModeBack) {
    EXPECT_EQ(crashFindings(GetParam(), false), "");
}

TEST_P(GuestDiskWidenedCrashTest, TheNextStartGivesBackAModeTheDiskHeldAlready) {
    EXPECT_EQ(crashFindings(GetParam(), true), "");
}

// A commit that ends puts every mode back and leaves no record behind.
TEST_P(GuestDiskWidenedCrashTest, ACommitThatEndsLeavesNoRecord) {
    const CrashRow& row = GetParam();
    const WidenedScratch scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::string findings = pelko::testing::runUnprivileged(scratch.top(), [&]() -> std::string {
        std::ostringstream out;
        scratch.makeDisk();
        const fs::path disk = scratch.disk();
        const fs::path root = scratch.root();
        const fs::path entry = root / row.entry;
        writeFile(row.folder ? entry / "note.txt" : entry, "the guest's words");
        ::chmod(entry.c_str(), row.mode);
        GuestDiskStore store(disk);
        store.commit(root);
        if (modeOf(entry) != row.mode)
            out << "the entry has mode " << std::oct << modeOf(entry) << std::dec << " after the commit; ";
        if (fs::exists(fs::symlink_status(guestDiskWidenedRecord(disk))))
            out << "the record stays; ";
        const auto index = store.currentIndex();
        if (const auto known = index.find(row.entry); known == index.end() || known->second.mode != row.mode)
            out << "the disk does not hold the entry's mode; ";
        for (fs::path step = entry; step != root; step = step.parent_path())
            ::chmod(step.c_str(), 0700);
        return out.str();
    });
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Crashes, GuestDiskWidenedCrashTest, ::testing::ValuesIn(crashRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostileRow {
    const char* name;
    // The path the record names, and whose device and inode it gives: the folder outside the
    // working copy ("outside"), or the guest's "hello.txt" (mode 0644).
    const char* recordPath;
    const char* entry;
    // The mode before that the record states, from the entry's present mode.
    mode_t before;
    // The mode "hello.txt" has after the start.
    mode_t hello;
};

const HostileRow hostileRows[] = {
    {"UpAndOut", "../outside", "outside", 0055, 0644},
    {"ThroughALink", "link/outside", "outside", 0055, 0644},
    {"Absolute", "/outside", "outside", 0055, 0644},
    {"InsideButAnotherFolder", "Private", "outside", 0055, 0644},
    // Modes no commit widens from: the record would give the guest's file modes it never had.
    {"SetIdBitsAndAllForAll", "hello.txt", "copy/hello.txt", 06777, 0644},
    {"WriteForAll", "hello.txt", "copy/hello.txt", 0666, 0644},
    {"GroupAndOthersTakenAway", "hello.txt", "copy/hello.txt", 0600, 0644},
    {"StickyBit", "hello.txt", "copy/hello.txt", 01644, 0644},
    // Owner permissions added and nothing else: a widening a commit makes, taken.
    {"OwnerPermissionsOnly", "hello.txt", "copy/hello.txt", 0044, 0044},
};

class GuestDiskWidenedHostileTest : public ::testing::TestWithParam<HostileRow> {};

// The record names an entry by its device, inode and present mode, as a commit would have: the
// folder outside keeps its mode, the guest's folder keeps the disk's, the guest's file takes a mode
// from it only where a commit could have widened it to the mode it has, and the record goes.
TEST_P(GuestDiskWidenedHostileTest, ARecordLeadsNowhereOutsideTheWorkingCopyNorGivesAModeNoCommitTook) {
    const HostileRow& row = GetParam();
    const WidenedScratch scratch;
    ASSERT_TRUE(scratch.isValid());
    scratch.makeDisk();
    const fs::path top = scratch.top();
    const fs::path disk = scratch.disk();
    const fs::path root = scratch.root();
    writeFile(root / "Private/note.txt", "the guest's words");
    writeFile(root / "hello.txt", "hello");
    ::chmod((root / "Private").c_str(), 0750);
    ::chmod((root / "hello.txt").c_str(), 0644);
    fs::create_directories(top / "outside");
    ::chmod((top / "outside").c_str(), 0755);
    fs::create_directory_symlink(top, root / "link");
    GuestDiskStore(disk).commit(root);

    ASSERT_EQ(writeGuestDiskWidened(disk, {{row.recordPath, widenedAsItStands(top / row.entry, row.before)}}),
              0);
    GuestDiskStore(disk).checkOut(root);

    EXPECT_EQ(modeOf(top / "outside"), mode_t(0755));
    EXPECT_EQ(modeOf(root / "Private"), mode_t(0750));
    EXPECT_EQ(modeOf(root / "hello.txt"), row.hello);
    EXPECT_FALSE(fs::exists(fs::symlink_status(guestDiskWidenedRecord(disk))));
}

INSTANTIATE_TEST_SUITE_P(Records, GuestDiskWidenedHostileTest, ::testing::ValuesIn(hostileRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A record of many entries takes a while to go through at a start, which waits only while there
// are steps: each entry looked at is one, whether or not its mode is taken back.
TEST(GuestDiskWidenedTakeTest, EachRecordedEntryIsAStep) {
    const WidenedScratch scratch;
    ASSERT_TRUE(scratch.isValid());
    scratch.makeDisk();
    const fs::path disk = scratch.disk();
    const fs::path root = scratch.root();
    constexpr int files = 40;
    for (int i = 0; i < files; ++i)
        writeFile(root / ("f" + std::to_string(i)), "x");
    GuestDiskStore store(disk);
    store.commit(root);
    GuestDiskIndex index = store.currentIndex();
    const std::uint32_t stored = index.at("f1").mode;
    std::vector<GuestDiskWidenedEntry> entries;
    for (int i = 0; i < files; ++i) {
        const fs::path file = root / ("f" + std::to_string(i));
        // Half still have the widened mode (taken back), half were changed since (left alone).
        ::chmod(file.c_str(), i % 2 == 0 ? 0400 : 0600);
        WidenedMode widened = widenedAsItStands(file, 0);
        widened.widened = 0400;
        entries.push_back({"f" + std::to_string(i), widened});
    }
    ASSERT_EQ(writeGuestDiskWidened(disk, entries), 0);
    const auto opened = OpenFolder::open(root);
    ASSERT_TRUE(opened);
    int steps = 0;
    GuestDiskWidenedNotes keeper(disk);
    EXPECT_TRUE(takeGuestDiskWidened(disk, *opened, index, keeper, [&steps] { ++steps; }));
    EXPECT_EQ(steps, files);
    EXPECT_EQ(index.at("f0").mode, 0u);
    EXPECT_EQ(index.at("f1").mode, stored);
}

}  // namespace
}  // namespace pelko::platform::testing
