// Where the file system keeps no birth time (ext4 of 128-byte inodes, as on older volumes), a
// deleted entry's inode number goes at once to the next entry made: a start gives a recorded mode
// back only to the entry at its recorded path, of its recorded kind, of one link and of its
// recorded handle (an entry made at its path since has another generation); what it does not find
// stays in the record and is said, what nothing tells from another entry is said and left as it
// stands, and a damaged entry is named and skipped.
#include "platform/guestdisk/GuestDiskWidened.h"

#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskWidenedTestSupport.h"
#include "platform/testing/FileContents.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestVolume.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using pelko::testing::modeOf;
using pelko::testing::writeFile;

namespace pelko::platform::testing {
namespace {

// What the guest does once its working copy is stored, in the scratch folder `top`. False when it
// could not be done.
using GuestStep = std::function<bool(const fs::path& top)>;

// The entry `gone` deleted and a folder or a file of `mode` made at `made`: on this volume the inode
// number freed is handed out again (as the record below says of it, whichever number it got).
GuestStep replacedBy(const char* gone, const char* made, bool folder, mode_t mode) {
    return [=](const fs::path& top) {
        fs::remove_all(top / "copy" / gone);
        if (folder)
            fs::create_directory(top / "copy" / made);
        else
            writeFile(top / "copy" / made, "new words");
        return ::chmod((top / "copy" / made).c_str(), mode) == 0;
    };
}

GuestStep linkedOutside(const char* link) {
    return [=](const fs::path& top) {
        return ::link((top / "outside.txt").c_str(), (top / "copy" / link).c_str()) == 0;
    };
}

struct NoBirthRow {
    const char* name;
    // The entry the record names, by its path in the working copy and its kind as written ("folder",
    // "file"; none: a record of an older build); and the entry, from the scratch folder's top, whose
    // device and inode it gives once the guest's step is taken: a gone entry's, which the one made
    // in its place took.
    const char* recorded;
    const char* kind;
    const char* identity;
    mode_t before;
    mode_t widened;
    GuestStep step;
    // The entry looked at after the start, from the top, and the mode it is to have.
    const char* checked;
    mode_t mode;
    // What the start says; whether the record keeps the entry.
    const char* said;
    bool kept;
    // A damaged entry the record holds after it.
    const char* damaged = nullptr;
    // The record holds no handle of the entry, as an older build's.
    bool unmarked = false;
};

// The working copy holds "Private" (a folder of mode 0700), "old.bin" (0600) and "hello.txt"; the
// scratch folder holds "outside.txt" (0644) besides.
// clang-format off
const NoBirthRow noBirthRows[] = {
    {"TheFolderItselfAtItsPath", "Private", "folder", "copy/Private", 0000, 0700, {},
     "copy/Private", 0000, nullptr, false},
    {"AFolderGoneAndANewFolderTakesItsInode", "Private", "folder", "copy/New", 0000, 0700,
     replacedBy("Private", "New", true, 0700),
     "copy/New", 0700, "is not found: nothing stands at its path now.", true},
    {"AFileGoneAndANewFileTakesItsInode", "old.bin", "file", "copy/new.bin", 0200, 0600,
     replacedBy("old.bin", "new.bin", false, 0600),
     "copy/new.bin", 0600, "is not found: nothing stands at its path now.", true},
    {"AFileTakesAFoldersPathAndInode", "Private", "folder", "copy/Private", 0000, 0700,
     replacedBy("Private", "Private", false, 0700),
     "copy/Private", 0700, "is not found: a file stands at its path now in place of its folder.", true},
    {"AHardLinkAtItsPathToAFileOutside", "linked.txt", "file", "outside.txt", 0044, 0644,
     linkedOutside("linked.txt"),
     "outside.txt", 0644, "is not found: the file there has 2 links", true},
    {"AHardLinkElsewhereToAFileOutside", "old.bin", "file", "outside.txt", 0044, 0644,
     linkedOutside("linked.txt"),
     "outside.txt", 0644, "is not found: another entry stands at its path now.", true},
    {"AFileGoneAndANewFileTakesItsPathAndInode", "old.bin", "file", "copy/old.bin", 0200, 0600,
     replacedBy("old.bin", "old.bin", false, 0600),
     "copy/old.bin", 0600, nullptr, false},
    {"AnOlderRecordThatDoesNotSayTheKind", "Private", nullptr, "copy/Private", 0000, 0700, {},
     "copy/Private", 0700, "does not say whether it was a folder or a file", false, nullptr, true},
    {"ARecordWithoutTheFileSystemsHandle", "Private", "folder", "copy/Private", 0000, 0700, {},
     "copy/Private", 0700, "cannot be told from another entry: the record holds no mark", false, nullptr,
     true},
    {"ADamagedEntryBesideAGoodOne", "Private", "folder", "copy/Private", 0000, 0700, {},
     "copy/Private", 0000, "its entry 2 ('../up') is not", false,
     R"({"path":"../up","device":1,"inode":2,"kind":"folder","before":0,"widened":448})"},
};
// clang-format on

class GuestDiskWidenedNoBirthTest : public ::testing::TestWithParam<NoBirthRow> {
protected:
    static void SetUpTestSuite() {
        s_volume =
            std::make_unique<pelko::testing::TestVolume>(pelko::testing::TestVolume::ext4(64 << 20, 128));
    }
    static void TearDownTestSuite() { s_volume.reset(); }

    void SetUp() override {
        if (!s_volume->isMounted())
            GTEST_SKIP() << "ext4 with 128-byte inodes: " << s_volume->reason();
        m_scratch = std::make_unique<WidenedScratch>(s_volume->root());
        ASSERT_TRUE(m_scratch->isValid());
        const NoBirthRow& row = GetParam();
        m_scratch->makeDisk();
        fs::create_directories(root() / "Private");
        ::chmod((root() / "Private").c_str(), 0700);
        writeFile(root() / "old.bin", "old words");
        ::chmod((root() / "old.bin").c_str(), 0600);
        writeFile(root() / "hello.txt", "hello");
        writeFile(top() / "outside.txt", "not the guest's");
        ::chmod((top() / "outside.txt").c_str(), 0644);
        GuestDiskStore(disk()).commit(root());

        // The handles the entries have when the record is written, before the guest's step.
        std::map<ino_t, std::string> handles;
        for (const auto& entry : fs::recursive_directory_iterator(top())) {
            const WidenedMode met = widenedAsItStands(entry.path(), 0);
            handles[met.inode] = met.handle;
        }
        if (row.step) {
            ASSERT_TRUE(row.step(top())) << "the guest's step could not be taken";
        }
        WidenedMode identity = widenedAsItStands(top() / row.identity, row.before);
        ASSERT_EQ(identity.born, 0u) << "the volume keeps birth times";
        ASSERT_TRUE(handles.contains(identity.inode)) << "the volume did not give the inode number again";
        identity.handle = handles[identity.inode];
        ASSERT_FALSE(identity.handle.empty()) << "the volume gives no handles";
        GuestDiskStore(disk()).commit(root());

        // Written as the writer writes it where there is no birth time.
        nlohmann::json item{{"path", row.recorded},
                            {"device", std::uint64_t(identity.device)},
                            {"inode", identity.inode},
                            {"before", std::uint64_t(row.before)},
                            {"widened", std::uint64_t(row.widened)}};
        if (row.kind)
            item["kind"] = row.kind;
        if (!row.unmarked)
            item["handle"] = identity.handle;
        nlohmann::json entries = nlohmann::json::array({item});
        if (row.damaged)
            entries.push_back(nlohmann::json::parse(row.damaged));
        std::ofstream(guestDiskWidenedRecord(disk()), std::ios::binary)
            << nlohmann::json{{"entries", entries}}.dump();
    }

    fs::path top() const { return m_scratch->top(); }
    fs::path disk() const { return m_scratch->disk(); }
    fs::path root() const { return m_scratch->root(); }

    // The path of the entry looked at in the working copy; empty when it lies outside.
    static std::string checkedInCopy(const NoBirthRow& row) {
        const std::string checked = row.checked;
        return checked.starts_with("copy/") ? checked.substr(5) : std::string();
    }

    static inline std::unique_ptr<pelko::testing::TestVolume> s_volume;
    std::unique_ptr<WidenedScratch> m_scratch;
};

// The start keeps the working copy the guest left: the modes go back on it, and the next commit
// stores them.
TEST_P(GuestDiskWidenedNoBirthTest, AStartThatKeepsTheWorkingCopyGivesAModeOnlyToItsOwnEntry) {
    const NoBirthRow& row = GetParam();
    const pelko::testing::LogCapture log;
    GuestDiskStore store(disk());
    store.checkOut(root());
    EXPECT_EQ(modeOf(top() / row.checked), row.mode) << std::oct << modeOf(top() / row.checked);
    if (row.said) {
        EXPECT_EQ(log.count(QString::fromUtf8(row.said)), 1) << log.text();
    } else {
        EXPECT_EQ(log.count(QStringLiteral("opened from mode")), 0) << log.text();
    }
    const auto record = readGuestDiskWidened(disk());
    ASSERT_TRUE(record);
    const bool kept = std::any_of(record->begin(), record->end(), [&](const GuestDiskWidenedEntry& entry) {
        return entry.path == row.recorded;
    });
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(record->size(), row.kept ? 1u : 0u);

    store.commit(root());
    if (const std::string path = checkedInCopy(row); !path.empty()) {
        EXPECT_EQ(store.currentIndex().at(path).mode, row.mode);
    }
}

// The start brings the working copy to the disk: the modes it gives back are the ones it takes
// into the disk's index first.
TEST_P(GuestDiskWidenedNoBirthTest, AStartThatBringsTheWorkingCopyToTheDiskTakesAModeOnlyForItsOwnEntry) {
    const NoBirthRow& row = GetParam();
    const pelko::testing::LogCapture log;
    GuestDiskStore store(disk());
    GuestDiskIndex index = store.currentIndex();
    std::map<std::string, std::uint32_t> expected;
    for (const auto& [path, entry] : index)
        expected[std::string(path)] = entry.mode;
    if (const std::string path = checkedInCopy(row); !path.empty())
        expected[path] = row.mode;
    const auto opened = OpenFolder::open(root());
    ASSERT_TRUE(opened);
    GuestDiskWidenedNotes keeper(disk());
    takeGuestDiskWidened(disk(), *opened, index, keeper);
    std::map<std::string, std::uint32_t> taken;
    for (const auto& [path, entry] : index)
        taken[std::string(path)] = entry.mode;
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(modeOf(top() / "outside.txt"), mode_t(0644));
    if (row.said) {
        EXPECT_EQ(log.count(QString::fromUtf8(row.said)), 1) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Records, GuestDiskWidenedNoBirthTest, ::testing::ValuesIn(noBirthRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform::testing
