// Names made from a file's name fit in a file name: a tag goes before the extension and the stem
// gives way to it, cut between whole characters; a name with room is left whole.
#include "platform/files/FileNameFit.h"

#include "platform/testing/LongFileNames.h"
#include "platform/text/WellFormedUTF8.h"

#include <gtest/gtest.h>

#include <string>

namespace pelko::platform {
namespace {

TEST(FileNameFitTest, ATaggedNameKeepsItsExtensionAndFits) {
    const std::string full = testing::longFileName(maxFileNameBytes, "n");
    // 83 of "日" (three bytes each) and ".bin": cut to make room for " 10", the stem would end
    // inside the last one.
    std::string threeByteStem;
    for (int i = 0; i < 83; ++i)
        threeByteStem += "\u65e5";
    const std::string longExtension = "a." + std::string(maxFileNameBytes - 2, 'x');
    const struct {
        const char* what;
        std::string name;
        std::string tag;
        std::string expected;
    } rows[] = {
        {"a short name", "report.pdf", " 2", "report 2.pdf"},
        {"two dots", "archive.tar.gz", " 3", "archive.tar 3.gz"},
        {"a leading dot only", ".profile", " 2", ".profile 2"},
        {"no dot", "README", " 12", "README 12"},
        {"no tag", "report.pdf", "", "report.pdf"},
        {"a name of all the bytes", full, " 2", full.substr(0, maxFileNameBytes - 6) + " 2.bin"},
        {"a stem cut inside a character", threeByteStem + ".bin", " 10", threeByteStem.substr(0, 3 * 82) + " 10.bin"},
        {"an extension that leaves no room", longExtension, " 2",
         longExtension.substr(0, maxFileNameBytes - 2) + " 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string tagged = taggedFileName(row.name, row.tag);
        EXPECT_EQ(tagged, row.expected);
        EXPECT_LE(tagged.size(), maxFileNameBytes);
        EXPECT_TRUE(isWellFormedUTF8(tagged));
    }
}

TEST(FileNameFitTest, AStartEndsOnAWholeCharacter) {
    // "é" (2 bytes), "日" (3), "😀" (4): characters start at 0, 2, 5 and 9.
    const std::string name = "\u00e9\u65e5\U0001F600z";
    const struct {
        std::size_t bytes;
        std::size_t kept;
    } rows[] = {{0, 0}, {1, 0}, {2, 2}, {4, 2}, {5, 5}, {8, 5}, {9, 9}, {10, 10}, {300, 10}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(fileNameStart(name, row.bytes), name.substr(0, row.kept));
    }
}

}  // namespace
}  // namespace pelko::platform
