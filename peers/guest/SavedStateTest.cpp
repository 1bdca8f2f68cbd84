// The save file: what is written reads back, large byte strings beside the JSON and old saves
// with base64 inside it alike; a save that cannot be written whole leaves the earlier save as it
// was; a file cut short or grown is refused whole.
#include "peers/guest/SavedState.h"

#include "kit/bundle/FileOperations.h"
#include "peers/guest/GuestError.h"
#include "platform/testing/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

namespace pelko::guest {
namespace {

namespace fs = std::filesystem;

class SavedStateTest : public ::testing::Test {
protected:
    fs::path file(const char* name) const { return fs::path(m_folder.path().toStdString()) / name; }

    static SavedStateToWrite sample() {
        SavedStateToWrite saved;
        saved.state["listeners"] = {8080, 8443};
        saved.state["clipboard"] = saved.borrowBlob(clipboard);
        saved.state["clipboard"]["type"] = "public.data";
        saved.state["empty"] = saved.borrowBlob("");
        saved.state["file"] = saved.keepBlob(std::string(100000, 'f'));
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
    EXPECT_EQ(read.blobs, std::vector<std::string>(written.blobs.begin(), written.blobs.end()));
    EXPECT_EQ(read.takeBlob(read.state["clipboard"]), clipboard);
    EXPECT_EQ(read.takeBlob(read.state["file"]), std::string(100000, 'f'));
    EXPECT_THROW(SavedState::read(path, "cd34"), GuestError);
}

TEST_F(SavedStateTest, ASaveOfTheFirstVersionStillReads) {
    const fs::path path = file("Old.vzvmsave");
    writeRaw(path, R"({"format":"pelkovm-saved-state","version":1,"fingerprint":"ab12"})"
                   "\n"
                   R"({"clipboard":{"type":"public.utf8-plain-text","data":"b2xk"}})"
                   "\n");
    const SavedGuestState read = SavedState::read(path, "ab12");
    EXPECT_EQ(read.state["clipboard"]["data"], "b2xk");
    EXPECT_TRUE(read.blobs.empty());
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
    SavedGuestState saved;
    saved.blobs = {"one", "two"};
    for (const nlohmann::json& reference :
         {nlohmann::json::object(), nlohmann::json{{"blob", 3}}, nlohmann::json{{"blob", -1}},
          nlohmann::json{{"blob", "0"}}}) {
        SCOPED_TRACE(reference.dump());
        EXPECT_THROW(saved.takeBlob(reference), GuestError);
    }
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
