// What stands where a file is expected decides the outcome at once: a regular file within the
// limit is read, anything else (a FIFO nobody writes, a device, a folder, a loop of links, a file
// too large) is refused without waiting.
#include "platform/files/RegularFileReader.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

struct Row {
    const char* name;
    // Makes what stands at the path.
    std::function<void(const fs::path&)> make;
    std::size_t limit;
    // The contents read, or the refusal's code and reason.
    std::string contents;
    std::errc code{};
    std::string reason;
};

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(RegularFileReaderTest, ReadsOnlyARegularFileWithinItsLimit) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path root = folder.path().toStdString();
    const std::vector<Row> rows = {
        {"regular file", [](const fs::path& p) { writeBytes(p, std::string("a\0b", 3)); }, 3,
         std::string("a\0b", 3), std::errc{}, ""},
        {"empty file", [](const fs::path& p) { writeBytes(p, ""); }, 0, "", std::errc{}, ""},
        {"link to a regular file",
         [&](const fs::path& p) {
             writeBytes(root / "target", "linked");
             fs::create_symlink(root / "target", p);
         },
         16, "linked", std::errc{}, ""},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 16, "",
         std::errc::invalid_argument, "it is not a regular file"},
        {"character device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 16, "",
         std::errc::invalid_argument, "it is not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, 16, "", std::errc::invalid_argument,
         "it is not a regular file"},
        {"loop of links",
         [&](const fs::path& p) {
             fs::create_symlink(root / "loop-b", p);
             fs::create_symlink(p, root / "loop-b");
         },
         16, "", std::errc::too_many_symbolic_link_levels, "Too many levels of symbolic links"},
        {"missing", [](const fs::path&) {}, 16, "", std::errc::no_such_file_or_directory,
         "No such file or directory"},
        {"one byte too many", [](const fs::path& p) { writeBytes(p, "12345"); }, 4, "",
         std::errc::file_too_large, "it is larger than 4 bytes"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = root / ("case-" + std::to_string(index++));
        row.make(path);
        if (row.code == std::errc{}) {
            EXPECT_EQ(RegularFileReader::readAll(path, row.limit), row.contents);
            continue;
        }
        try {
            RegularFileReader::readAll(path, row.limit);
            ADD_FAILURE() << "read what it should have refused";
        } catch (const RegularFileError& error) {
            EXPECT_EQ(error.code(), row.code);
            EXPECT_EQ(error.reason(), row.reason);
        }
    }
}

TEST(RegularFileReaderTest, TheStartOfAFileIsReadWhateverItsSize) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const fs::path root = folder.path().toStdString();
    writeBytes(root / "large", "HEADER\n" + std::string(1 << 20, 'x'));
    EXPECT_EQ(RegularFileReader::readStart(root / "large", 7), "HEADER\n");
    writeBytes(root / "short", "HEAD");
    EXPECT_EQ(RegularFileReader::readStart(root / "short", 7), "HEAD");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(RegularFileReader::readStart(root / "fifo", 7), RegularFileError);
}

}  // namespace
}  // namespace pelko::platform
