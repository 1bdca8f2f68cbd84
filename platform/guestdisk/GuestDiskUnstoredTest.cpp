// The record of what a guest's disk left out: written atomically and never through a link, read
// back as written, cleared when empty, and told in one sentence; a record of someone else's making
// gives only safe paths or none.
#include "platform/guestdisk/GuestDiskUnstored.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using Reason = GuestDiskUnstoredReason;

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class GuestDiskUnstoredTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    fs::path folder() const { return fs::path(m_folder.path().toStdString()); }
    fs::path disk() const { return folder() / "disk.img"; }
    fs::path record() const { return folder() / ".disk.img.unstored"; }

    QTemporaryDir m_folder;
};

TEST_F(GuestDiskUnstoredTest, WhatIsWrittenIsReadBackAndToldInOneSentence) {
    const std::string notUTF8 = "odd\xff\x01name";
    struct Case {
        const char* name;
        std::vector<GuestDiskUnstoredEntry> written;
        std::vector<GuestDiskUnstoredEntry> read;
        std::optional<std::string> sentence;
    };
    // 4,000 bytes of path, a two-byte character across each place the sentence cuts it: the head
    // drops it whole, the tail keeps it whole.
    const std::string longPath =
        std::string(59, 'a') + "\u00e9" + std::string(3878, 'm') + "\u00e9" + std::string(59, 'z');
    const std::string inDisk = " in the disk image '" + disk().string() + "' (";
    const std::string kept = ", kept in '" + (folder() / ".disk.img.files").string() + "'.";
    const Case cases[] = {
        {"nothing left out", {}, {}, std::nullopt},
        {"one entry",
         {{"a/b", Reason::pathTooLong}},
         {{"a/b", Reason::pathTooLong}},
         "1 of the guest's files or folders is not stored, with everything it holds," + inDisk +
             "paths longer than the disk keeps): 'a/b'" + kept},
        {"entries of two reasons, some inside others, sorted",
         {{"z", Reason::tooMany},
          {"b/long", Reason::targetTooLong},
          {"a", Reason::tooMany},
          {"a/inside", Reason::tooMany},
          {"c", Reason::tooMany},
          {"d", Reason::tooMany}},
         {{"a", Reason::tooMany},
          {"b/long", Reason::targetTooLong},
          {"c", Reason::tooMany},
          {"d", Reason::tooMany},
          {"z", Reason::tooMany}},
         "5 of the guest's files and folders are not stored, with everything they hold," + inDisk +
             "links to targets longer than the disk keeps; the guest holds more files than the disk can "
             "list): 'a', 'b/long', 'c' and 2 more" +
             kept},
        {"a name that is not UTF-8 and holds a control",
         {{notUTF8, Reason::noMoreChanges}},
         {{notUTF8, Reason::noMoreChanges}},
         "1 of the guest's files or folders is not stored, with everything it holds," + inDisk +
             "the disk has taken all the changes it can): '" + notUTF8 + "'" + kept},
        {"a name as long as a path, told by its ends",
         {{longPath, Reason::pathTooLong}},
         {{longPath, Reason::pathTooLong}},
         "1 of the guest's files or folders is not stored, with everything it holds," + inDisk +
             "paths longer than the disk keeps): '" + std::string(59, 'a') + "\u2026\u00e9" +
             std::string(59, 'z') + "'" + kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writeGuestDiskUnstored(disk(), c.written), 0);
        EXPECT_EQ(fs::exists(record()), !c.written.empty());
        EXPECT_EQ(readGuestDiskUnstored(disk()), c.read);
        EXPECT_EQ(guestDiskUnstoredSentence(disk()), c.sentence);
        // Nothing is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()),
                  c.written.empty() ? 0 : 1);
    }
}

// More entries than a record lists are recorded as the folders that hold them: the same files
// stay kept.
TEST_F(GuestDiskUnstoredTest, MoreEntriesThanARecordListsAreRecordedAsTheirFolders) {
    std::vector<GuestDiskUnstoredEntry> entries;
    for (std::size_t i = 0; i <= guestDiskUnstoredLimit; ++i)
        entries.push_back({"full/of/files/" + std::to_string(i), Reason::tooMany});
    entries.push_back({"other", Reason::pathTooLong});
    ASSERT_EQ(writeGuestDiskUnstored(disk(), entries), 0);
    const std::vector<GuestDiskUnstoredEntry> expected{{"full/of/files", Reason::tooMany},
                                                       {"other", Reason::pathTooLong}};
    EXPECT_EQ(readGuestDiskUnstored(disk()), expected);
}

// A record is the bundle's, which may come from someone else: whatever it holds gives safe paths
// of the working copy or none, a sentence all the same, and nothing is read or written through a
// link.
TEST_F(GuestDiskUnstoredTest, ARecordOfSomeoneElsesMakingGivesSafePathsOrNone) {
    const fs::path outside = folder() / "outside";
    std::ofstream(outside) << R"({"entries":[{"path":"secret","reason":"tooMany"}]})";
    const std::string unreadable = "Some of the guest's files may not be stored in the disk image '" +
                                   disk().string() +
                                   "': the record of what it left out cannot be read, and they stay in '" +
                                   (folder() / ".disk.img.files").string() + "'.";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::optional<std::vector<GuestDiskUnstoredEntry>> read;
    };
    const auto plantText = [&](std::string text) {
        return [this, text] { std::ofstream(record(), std::ios::binary) << text; };
    };
    const Case cases[] = {
        {"a link to a record elsewhere", [&] { fs::create_symlink(outside, record()); }, std::nullopt},
        {"a folder", [&] { fs::create_directories(record() / "inside"); }, std::nullopt},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0); }, std::nullopt},
        {"no JSON", plantText("entries: a/b"), std::nullopt},
        {"no list", plantText(R"({"entries":{"path":"a"}})"), std::nullopt},
        {"larger than any record", plantText(std::string(17 << 20, ' ') + R"({"entries":[]})"), std::nullopt},
        {"paths that lead out or are no paths, and reasons no one writes",
         plantText(R"({"entries":[{"path":"../up","reason":"tooMany"},{"path":"/abs","reason":"tooMany"},)"
                   R"({"path":"a/./b","reason":"tooMany"},{"path":"","reason":"tooMany"},)"
                   R"({"path":{"bytes":"YQBi"},"reason":"tooMany"},{"path":7,"reason":"tooMany"},)"
                   R"({"path":"fine","reason":"bored"},{"path":"kept","reason":"pathTooLong"},"x"]})"),
         std::vector<GuestDiskUnstoredEntry>{{"kept", Reason::pathTooLong}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        EXPECT_EQ(readGuestDiskUnstored(disk()), c.read);
        if (!c.read) {
            EXPECT_EQ(guestDiskUnstoredSentence(disk()), unreadable);
        }
        // Written anew, it replaces what stood there as it stands; and it goes when empty.
        ASSERT_EQ(writeGuestDiskUnstored(disk(), {{"new", Reason::tooMany}}), 0);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record())));
        EXPECT_EQ(readGuestDiskUnstored(disk()),
                  (std::vector<GuestDiskUnstoredEntry>{{"new", Reason::tooMany}}));
        fs::remove(record());
        c.plant();
        ASSERT_EQ(writeGuestDiskUnstored(disk(), {}), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(record())));
    }
    EXPECT_EQ(contentsOf(outside), R"({"entries":[{"path":"secret","reason":"tooMany"}]})");
}

}  // namespace
}  // namespace pelko::platform
