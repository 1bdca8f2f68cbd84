// The names a suspend keeps of the files whose transfer it cut: read once, bounded, shown as plain
// text, and anything in its place that is not such a record is refused and removed as it stands.
#include "helper/services/CutUploadsRecord.h"

#include "helper/services/RuntimeFolderRecordTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

using CutUploadsRecordTest = testing::RuntimeFolderRecordTest<CutUploadsRecord>;

TEST_F(CutUploadsRecordTest, NamesTheFilesOnceAndAsPlainText) {
    // The third name holds a real backslash before x41, so it already reads like an escape. The
    // save doubles that backslash, which keeps it apart from a name whose control was escaped.
    const auto record = CutUploadsRecord::of({"Photos/a.jpg", "new\nline\x1b[2J.txt", "back\\x41slash"});
    EXPECT_EQ(record.files,
              (std::vector<std::string>{"Photos/a.jpg", "new\\x0aline\\x1b[2J.txt", "back\\\\x41slash"}));
    EXPECT_EQ(
        record.sentence("suspend"),
        "These files were not sent to the guest whole, as the suspend of the VM cut their transfer short: "
        "Photos/a.jpg, new\\x0aline\\x1b[2J.txt, back\\\\x41slash.");
    record.save(folder(), bundle);
    // The escaped names must pass the check in take, which drops their backslashes and refuses a
    // name that would still need escaping. Taking also removes the file, which the next two
    // expectations rely on.
    EXPECT_EQ(CutUploadsRecord::take(folder(), bundle), record);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(CutUploadsRecord::take(folder(), bundle), std::nullopt);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(CutUploadsRecord::fileName(bundle).rfind("cut-uploads-", 0), 0u);
    EXPECT_NE(CutUploadsRecord::fileName(bundle), CutUploadsRecord::fileName(bundle + "2"));
}

TEST_F(CutUploadsRecordTest, ManyFilesAreCountedBeyondWhatTheRecordAndTheSentenceHold) {
    struct Row {
        const char* name;
        std::size_t count;
        std::size_t nameLength;
        std::size_t named;
        std::string ending;
    };
    // In the last row a name takes 4003 bytes: 4000 letters and digits, two quotes and a comma.
    // With 64 bytes kept for the frame, 16 names make 64112 of 65536 bytes and a 17th would not
    // fit, so 84 are counted. Sixteen is below the 20 a sentence shows, so the last one named is
    // x15.
    const Row rows[] = {
        {"FewShort", 3, 10, 3, "x2."},
        {"OneMoreThanShown", CutUploadsRecord::mostShown + 1, 10, CutUploadsRecord::mostShown + 1,
         "x19 and 1 more."},
        {"MoreThanTheFileHolds", 100, 4000, CutUploadsRecord::largestFile / 4003, "x15 and 84 more."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> paths;
        for (std::size_t index = 0; index < row.count; ++index) {
            const std::string number = std::to_string(index);
            // Padding in front gives each name the row's exact length and leaves its index at the
            // end, where the expected ending looks for it. The length must not be below the number
            // of digits, or the unsigned subtraction wraps.
            paths.push_back(std::string(row.nameLength - number.size(), 'x') + number);
        }
        const auto record = CutUploadsRecord::of(paths);
        EXPECT_EQ(record.files.size(), row.named);
        // Each path is either named or counted, so none is lost when the record is full.
        EXPECT_EQ(record.files.size() + record.more, row.count);
        EXPECT_TRUE(record.sentence("stop").ends_with(row.ending)) << record.sentence("stop");
        record.save(folder(), bundle);
        EXPECT_LE(fs::file_size(file()), CutUploadsRecord::largestFile);
        EXPECT_EQ(CutUploadsRecord::take(folder(), bundle), record);
    }
}

TEST_F(CutUploadsRecordTest, WhatIsNoRecordIsRefusedAndRemoved) {
    const fs::path elsewhere = folder() / "elsewhere";
    // A valid record is moved aside as the link's target, so the link row cannot be refused for
    // its content.
    CutUploadsRecord::of({"a.txt"}).save(folder(), bundle);
    fs::rename(file(), elsewhere);
    const std::string valid = readText(elsewhere);
    expectEachRefusedAndRemoved({
        {"NotJSON", [&] { writeText(file(), "files"); }},
        {"NoCount", [&] { writeText(file(), R"({"files":["a.txt"]})"); }},
        {"NameNotText", [&] { writeText(file(), R"({"files":[12],"more":0})"); }},
        {"Empty", [&] { writeText(file(), R"({"files":[],"more":0})"); }},
        {"AControlInAName", [&] { writeText(file(), R"({"files":["a\u001b[2J"],"more":0})"); }},
        {"TooLarge",
         [&] {
             // Spaces before the closing brace are valid JSON, so only the size limit can refuse
             // this one.
             writeText(file(), R"({"files":["a.txt"],"more":0)" +
                                   std::string(CutUploadsRecord::largestFile, ' ') + "}");
         }},
        {"LinkToARecord", [&] { fs::create_symlink(elsewhere, file()); }},
        {"Folder", [&] { fs::create_directory(file()); }},
    });
    // Checked after all rows, as removing the link must not touch the file it points to.
    EXPECT_EQ(readText(elsewhere), valid) << "a link's target is left alone";
}

}  // namespace
}  // namespace pelko::helper
