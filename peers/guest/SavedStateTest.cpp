// The save file: what is written reads back, large byte strings beside the JSON and old saves
// with base64 inside it alike; a save that cannot be written whole leaves the earlier save as it
// was; a file cut short or grown is refused whole, and so is a header or a state larger than a
// save makes them; a byte string is read only when it is taken.
#include "peers/guest/SavedState.h"

#include "kit/bundle/FileOperations.h"
#include "peers/guest/GuestError.h"
#include "platform/testing/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace pelko::guest {
namespace {

namespace fs = std::filesystem;

class SavedStateTest : public ::testing::Test {
protected:
    fs::path file(const char* name) const { return fs::path(m_folder.path().toStdString()) / name; }

    // Its "file" is the first 100,000 bytes of a longer file, copied as the save is written.
    SavedStateToWrite sample() const {
        SavedStateToWrite saved;
        saved.state["listeners"] = {8080, 8443};
        saved.state["clipboard"] = saved.borrowBlob(clipboard);
        saved.state["clipboard"]["type"] = "public.data";
        saved.state["empty"] = saved.borrowBlob("");
        writeRaw(file("queued.bin"), std::string(100000, 'f') + "grown since");
        saved.state["file"] = saved.copyBlob(file("queued.bin"), 100000);
        return saved;
    }

    static inline const std::string clipboard{"line\n\0binary\n", 13};

    static void writeRaw(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

private:
    QTemporaryDir m_folder;
};

TEST_F(SavedStateTest, WhatIsWrittenReadsBack) {
    const fs::path path = file("State.vzvmsave");
    const SavedStateToWrite written = sample();
    SavedState::write(path, "ab12", written);
    SavedGuestState read = SavedState::read(path, "ab12");
    EXPECT_EQ(read.state, written.state);
    EXPECT_EQ(read.blobSize(read.state["file"]), 100000u);
    EXPECT_EQ(read.takeBlob(read.state["clipboard"]), clipboard);
    EXPECT_EQ(read.takeBlob(read.state["empty"]), "");
    EXPECT_EQ(read.takeBlob(read.state["file"]), std::string(100000, 'f'));
    // Each once: a state that names one twice is damaged.
    EXPECT_THROW(read.takeBlob(read.state["file"]), GuestError);
    EXPECT_THROW(SavedState::read(path, "cd34"), GuestError);
}

TEST_F(SavedStateTest, ASaveOfTheFirstVersionStillReads) {
    const fs::path path = file("Old.vzvmsave");
    writeRaw(path, R"({"format":"pelkovm-saved-state","version":1,"fingerprint":"ab12"})"
                   "\n"
                   R"({"clipboard":{"type":"public.utf8-plain-text","data":"b2xk"}})"
                   "\n");
    SavedGuestState read = SavedState::read(path, "ab12");
    EXPECT_EQ(read.state["clipboard"]["data"], "b2xk");
    EXPECT_THROW(read.takeBlob({{"blob", 0}}), GuestError);
}

TEST_F(SavedStateTest, AFileCutShortOrGrownIsRefused) {
    const fs::path path = file("State.vzvmsave");
    SavedState::write(path, "ab12", sample());
    const std::string whole = kit::readFileContents(path);
    const fs::path damaged = file("Damaged.vzvmsave");
    // Every length from the end of the header up to one byte short, and one byte more.
    for (std::size_t length = whole.find('\n') + 1; length < whole.size(); length += 97) {
        SCOPED_TRACE(length);
        writeRaw(damaged, whole.substr(0, length));
        EXPECT_THROW(SavedState::read(damaged, "ab12"), GuestError);
    }
    writeRaw(damaged, whole.substr(0, whole.size() - 1));
    EXPECT_THROW(SavedState::read(damaged, "ab12"), GuestError);
    writeRaw(damaged, whole + "x");
    EXPECT_THROW(SavedState::read(damaged, "ab12"), GuestError);
}

TEST_F(SavedStateTest, BlobSizesThatCannotHoldAreRefused) {
    const std::string header = R"({"format":"pelkovm-saved-state","version":2,"fingerprint":"ab12"})";
    const struct {
        const char* name;
        std::string stateLine;
        std::string after;
    } rows[] = {
        {"no sizes", R"({"a":1})", ""},
        {"sizes not a list", R"({"blobs":3})", "abc"},
        {"negative size", R"({"blobs":[-1]})", ""},
        {"size as text", R"({"blobs":["3"]})", "abc"},
        {"larger than the file", R"({"blobs":[18446744073709551615,1]})", "abc"},
        {"sizes that wrap around", R"({"blobs":[18446744073709551615,18446744073709551615,5]})", "abc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = file("Bad.vzvmsave");
        writeRaw(path, header + "\n" + row.stateLine + "\n" + row.after);
        EXPECT_THROW(SavedState::read(path, "ab12"), GuestError);
    }
}

TEST_F(SavedStateTest, AReferenceToNoBlobIsDamage) {
    const fs::path path = file("State.vzvmsave");
    SavedStateToWrite two;
    two.state["one"] = two.borrowBlob("one");
    two.state["two"] = two.borrowBlob("two");
    SavedState::write(path, "ab12", two);
    SavedGuestState saved = SavedState::read(path, "ab12");
    for (const nlohmann::json& reference :
         {nlohmann::json::object(), nlohmann::json{{"blob", 2}}, nlohmann::json{{"blob", -1}},
          nlohmann::json{{"blob", "0"}}}) {
        SCOPED_TRACE(reference.dump());
        EXPECT_THROW(saved.blobSize(reference), GuestError);
        EXPECT_THROW(saved.takeBlob(reference), GuestError);
    }
}

// A byte string far larger than memory, in a file that holds it as a hole: the state reads, and
// what it is is known without reading it.
TEST_F(SavedStateTest, AByteStringIsReadOnlyWhenTaken) {
    const fs::path path = file("Hole.vzvmsave");
    constexpr std::uint64_t hole = std::uint64_t(1) << 40;
    writeRaw(path, std::string(R"({"format":"pelkovm-saved-state","version":2,"fingerprint":"ab12"})") + "\n" +
                       R"({"small":{"blob":0},"huge":{"blob":1},"blobs":[5,)" + std::to_string(hole) +
                       "]}\nsmall");
    fs::resize_file(path, fs::file_size(path) + hole);
    SavedGuestState saved = SavedState::read(path, "ab12");
    EXPECT_EQ(saved.blobSize(saved.state["huge"]), hole);
    EXPECT_EQ(saved.takeBlob(saved.state["small"]), "small");
}

// Copied into a file, a byte string's holes stay holes and its data lands where it was; its cost is
// counted by its data alone.
TEST_F(SavedStateTest, AByteStringIsCopiedWithItsHoles) {
    const fs::path path = file("Hole.vzvmsave");
    constexpr std::uint64_t hole = std::uint64_t(1) << 30;
    const std::uint64_t size = 4 + hole + 4;
    writeRaw(path, std::string(R"({"format":"pelkovm-saved-state","version":2,"fingerprint":"ab12"})") + "\n" +
                       R"({"file":{"blob":0},"blobs":[)" + std::to_string(size) + "]}\nhead");
    fs::resize_file(path, fs::file_size(path) + hole);
    std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
    SavedGuestState saved = SavedState::read(path, "ab12");
    // What it costs a disk: its head and tail, each at most the block it shares.
    EXPECT_GE(saved.blobDataBytes(saved.state["file"]), 8u);
    EXPECT_LE(saved.blobDataBytes(saved.state["file"]), 2 * 4096u);
    const fs::path copy = file("copy.bin");
    const platform::UniqueFd target(::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(target);
    saved.copyBlob(saved.state["file"], target.get());
    struct stat status {};
    ASSERT_EQ(::fstat(target.get(), &status), 0);
    EXPECT_EQ(std::uint64_t(status.st_size), size);
    EXPECT_LT(std::uint64_t(status.st_blocks) * 512, std::uint64_t(1) << 20);
    char ends[9] = {};
    ASSERT_EQ(::pread(target.get(), ends, 4, 0), 4);
    ASSERT_EQ(::pread(target.get(), ends + 4, 4, off_t(size - 4)), 4);
    EXPECT_STREQ(ends, "headtail");
    EXPECT_THROW(saved.copyBlob(saved.state["file"], target.get()), GuestError);
}

// A header or a state no save makes, each refused before it is taken whole.
TEST_F(SavedStateTest, AHeaderOrStateLargerThanASaveMakesIsRefused) {
    const std::string header = R"({"format":"pelkovm-saved-state","version":2,"fingerprint":"ab12"})";
    const std::string firstHeader = R"({"format":"pelkovm-saved-state","version":1,"fingerprint":"ab12"})";
    const auto padded = [](const std::string& json, std::size_t length) {
        return json.substr(0, json.size() - 1) + std::string(length - json.size(), ' ') + "}";
    };
    const auto values = [](std::size_t count) {
        std::string list = R"({"blobs":[],"values":[)";
        for (std::size_t i = 0; i < count; ++i)
            list += i ? ",0" : "0";
        return list + "]}";
    };
    const struct {
        const char* name;
        std::string lines;
    } rows[] = {
        {"a header longer than 4096 bytes", padded(header, 4097) + "\n" + R"({"blobs":[]})" + "\n"},
        {"a state line longer than its limit",
         header + "\n" + padded(R"({"blobs":[]})", SavedState::longestStateLine + 1) + "\n"},
        {"a first version's state line longer than its limit",
         firstHeader + "\n" + padded("{}", SavedState::longestFirstVersionStateLine + 1) + "\n"},
        {"a state of too many values", header + "\n" + values(SavedState::mostStateValues) + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = file("Large.vzvmsave");
        writeRaw(path, row.lines);
        EXPECT_THROW(SavedState::read(path, "ab12"), GuestError);
    }
    // At the limits, each still reads.
    for (const std::string& lines :
         {padded(header, 4096) + "\n" + padded(R"({"blobs":[]})", SavedState::longestStateLine) + "\n",
          header + "\n" + values(SavedState::mostStateValues - 4) + "\n"}) {
        const fs::path path = file("Large.vzvmsave");
        writeRaw(path, lines);
        EXPECT_NO_THROW(SavedState::read(path, "ab12"));
    }
}

// A queued file cut short while the save copies it makes the save fail, not a file of other bytes.
TEST_F(SavedStateTest, AFileShorterThanItsSizeFailsTheSave) {
    const fs::path path = file("State.vzvmsave");
    SavedStateToWrite earlierState;
    earlierState.state["clipboard"] = "earlier";
    SavedState::write(path, "ab12", earlierState);
    SavedStateToWrite saved = sample();
    fs::resize_file(file("queued.bin"), 99999);
    EXPECT_THROW(SavedState::write(path, "ab12", saved), GuestError);
    EXPECT_EQ(SavedState::read(path, "ab12").state["clipboard"], "earlier");
    EXPECT_FALSE(fs::exists(path.string() + ".partial"));
}

TEST_F(SavedStateTest, ASaveCutShortKeepsTheEarlierOne) {
    const fs::path path = file("State.vzvmsave");
    SavedStateToWrite earlierState;
    earlierState.state["clipboard"] = "earlier";
    SavedState::write(path, "ab12", earlierState);
    const std::string earlier = kit::readFileContents(path);
    {
        // Past the header but short of the blobs, so the write stops part-way.
        const pelko::testing::FileSizeLimit limit(earlier.size() + 64);
        EXPECT_THROW(SavedState::write(path, "ab12", sample()), GuestError);
    }
    EXPECT_EQ(kit::readFileContents(path), earlier);
    EXPECT_FALSE(fs::exists(path.string() + ".partial"));
}

}  // namespace
}  // namespace pelko::guest
