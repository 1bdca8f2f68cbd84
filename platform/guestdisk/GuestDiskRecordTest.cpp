// The records beside the guest's disk share one behaviour for a record that tells nothing sure
// (a link, a folder, a FIFO, no JSON, too large, an entry no writer writes, a record its writer
// could not write): it is read as unknown, with why, never followed nor taken in part; written
// anew, it is replaced as it stands; and nothing outside is read or written.
#include "platform/guestdisk/GuestDiskRecord.h"

#include "platform/guestdisk/GuestDiskStateTestSupport.h"
#include "platform/guestdisk/GuestDiskStore.h"
#include "platform/guestdisk/GuestDiskUnstored.h"
#include "platform/guestdisk/GuestDiskWidened.h"
#include "platform/testing/FileContents.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <functional>
#include <sstream>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;
using pelko::testing::fileContents;

// A kind of record, through its own reader and writer.
struct Kind {
    const char* name;
    std::function<fs::path(const fs::path& disk)> path;
    // Whether what is there reads as a record, and why not.
    std::function<bool(const fs::path& disk, std::string* problem)> read;
    // Writes a record of one entry, or none (which removes it).
    std::function<int(const fs::path& disk, bool one)> write;
    // A well-formed record of `count` entries, each from `item`.
    std::function<std::string(std::size_t count, const std::string& item)> planted;
    // An entry as the writer writes it, and the limits a reader holds it to.
    std::string goodItem;
    std::size_t entryLimit;
    std::size_t byteLimit;
};

std::string listOf(std::size_t count, const std::string& item) {
    std::string list = R"({"entries":[)";
    for (std::size_t i = 0; i < count; ++i)
        list += (i == 0 ? "" : ",") + item;
    return list + "]}";
}

const Kind kinds[] = {
    {"unstored", guestDiskUnstoredRecord,
     [](const fs::path& disk, std::string* problem) {
         return readGuestDiskUnstored(disk, problem).has_value();
     },
     [](const fs::path& disk, bool one) {
         return writeGuestDiskUnstored(
             disk, one ? std::vector<GuestDiskUnstoredEntry>{{"new", GuestDiskUnstoredReason::tooMany}}
                       : std::vector<GuestDiskUnstoredEntry>{});
     },
     listOf, R"({"path":"kept","reason":"diskFull"})", guestDiskUnstoredLimit, guestDiskUnstoredByteLimit},
    {"widened", guestDiskWidenedRecord,
     [](const fs::path& disk, std::string* problem) {
         return readGuestDiskWidened(disk, problem).has_value();
     },
     [](const fs::path& disk, bool one) {
         return writeGuestDiskWidened(disk, one ? std::vector<GuestDiskWidenedEntry>{{"new", {1, 2, 0, 0700}}}
                                                : std::vector<GuestDiskWidenedEntry>{});
     },
     listOf, R"({"path":"kept","device":1,"inode":2,"before":0,"widened":448})", guestDiskWidenedLimit,
     4 << 20},
};

class GuestDiskRecordTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    fs::path folder() const { return fs::path(m_folder.path().toStdString()); }
    fs::path disk() const { return folder() / "disk.img"; }

    QTemporaryDir m_folder;
};

TEST_P(GuestDiskRecordTest, ARecordThatTellsNothingSureIsReadAsUnknownAndReplacedAsItStands) {
    const Kind& kind = GetParam();
    const fs::path record = kind.path(disk());
    const fs::path outside = folder() / "outside";
    const std::string good = kind.planted(1, kind.goodItem);
    std::ofstream(outside) << good;
    const auto text = [&](const std::string& bytes) {
        return [&record, bytes] { std::ofstream(record, std::ios::binary) << bytes; };
    };
    const auto withItem = [&](const std::string& item) { return text(kind.planted(1, item)); };
    struct Row {
        const char* name;
        std::function<void()> plant;
    };
    const Row rows[] = {
        {"a link to a record elsewhere", [&] { fs::create_symlink(outside, record); }},
        {"a folder", [&] { fs::create_directories(record / "inside"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a record its writer could not write", text("")},
        {"no JSON", text("entries: kept")},
        {"no list", text(R"({"entries":{"path":"kept"}})")},
        {"more bytes than a record holds", text(std::string(kind.byteLimit, ' ') + good)},
        {"more entries than a record holds", text(kind.planted(kind.entryLimit + 1, kind.goodItem))},
        {"a path that leads up and out", withItem(R"({"path":"../up","reason":"tooMany","device":1,)"
                                                  R"("inode":2,"before":0,"widened":448})")},
        {"an absolute path", withItem(R"({"path":"/abs","reason":"tooMany","device":1,"inode":2,)"
                                      R"("before":0,"widened":448})")},
        {"a path with a NUL", withItem(R"({"path":{"bytes":"YQBi"},"reason":"tooMany","device":1,)"
                                       R"("inode":2,"before":0,"widened":448})")},
        {"no path",
         withItem(R"({"path":7,"reason":"tooMany","device":1,"inode":2,"before":0,"widened":448})")},
        {"values no writer writes",
         withItem(R"({"path":"kept","reason":7,"device":-1,"inode":2,"before":0,"widened":65535})")},
        {"an entry that is no object", withItem(R"("kept")")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.plant();
        std::string problem;
        EXPECT_FALSE(kind.read(disk(), &problem));
        EXPECT_NE(problem, "");
        // Written anew, it replaces what stood there as it stands; and it goes when empty.
        ASSERT_EQ(kind.write(disk(), true), 0);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
        EXPECT_TRUE(kind.read(disk(), nullptr));
        fs::remove(record);
        row.plant();
        ASSERT_EQ(kind.write(disk(), false), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(fileContents(outside), good);
    // The reader takes what its writer writes.
    text(kind.planted(kind.entryLimit, kind.goodItem))();
    EXPECT_TRUE(kind.read(disk(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuestDiskRecordTest, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A record is checked on the bytes it is written as, against the limit it is read with: what is
// written is read back, what would not be is not written.
TEST(GuestDiskRecordLimitTest, NoRecordIsWrittenThatItsReaderRefuses) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path disk = fs::path(folder.path().toStdString()) / "disk.img";
    // Each control character is written as six bytes ("\u0001").
    const std::string controls(10, '\x01');
    const GuestDiskRecord record(disk, "note", 80);
    EXPECT_EQ(record.path(), disk.parent_path() / ".disk.img.note");
    struct Row {
        const char* name;
        nlohmann::json value;
        int written;
    };
    const Row rows[] = {
        {"short text", {{"text", "abc"}}, 0},
        {"control characters that fit as written", {{"text", controls}}, 0},
        {"control characters that do not", {{"text", controls + controls}}, EFBIG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(record.path());
        EXPECT_EQ(record.write(row.value), row.written);
        const GuestDiskRecord::Contents contents = record.read();
        if (row.written == 0) {
            EXPECT_EQ(contents.state, GuestDiskRecord::Contents::State::read);
            EXPECT_EQ(contents.value, row.value);
        } else {
            EXPECT_EQ(contents.state, GuestDiskRecord::Contents::State::absent);
        }
    }
    EXPECT_EQ(record.writeUnwritten(), 0);
    EXPECT_EQ(record.read().state, GuestDiskRecord::Contents::State::unwritten);
    EXPECT_EQ(record.remove(), 0);
    EXPECT_EQ(record.read().state, GuestDiskRecord::Contents::State::absent);
}

// A start whose record of what was left out tells nothing sure removes nothing the disk lacks
// from the working copy, and keeps what the guest changed, where it used to bring the working
// copy to the disk.
TEST(GuestDiskRecordStartTest, ARecordOfWhatWasLeftOutThatTellsNothingSureLeadsAStartToRemoveNothing) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& record)> plant;
    };
    const Row rows[] = {
        {"a record its writer could not write", [](const fs::path& record) { std::ofstream{record}; }},
        {"no JSON", [](const fs::path& record) { std::ofstream(record) << "damaged"; }},
        {"a path that leads out",
         [](const fs::path& record) {
             std::ofstream(record) << R"({"entries":[{"path":"../x","reason":"tooMany"}]})";
         }},
        {"a folder", [](const fs::path& record) { fs::create_directories(record / "inside"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const fs::path top(scratch.path().toStdString());
        const fs::path disk = top / "disk.img";
        std::ofstream(disk, std::ios::binary).close();
        fs::resize_file(disk, 4 << 20);
        testing::GuestDiskState(2).folder("x").file("x/f", "from the disk").writeTo(disk);
        const fs::path root = top / "copy";
        GuestDiskStore(disk).checkOut(root);
        std::ofstream(root / "new.txt") << "the guest's";
        std::ofstream(root / "x/f") << "the guest's edit";
        row.plant(guestDiskUnstoredRecord(disk));
        GuestDiskStore(disk).checkOut(root);
        EXPECT_EQ(fileContents(root / "new.txt"), "the guest's");
        EXPECT_EQ(fileContents(root / "x/f"), "the guest's edit");
    }
}

}  // namespace
}  // namespace pelko::platform
