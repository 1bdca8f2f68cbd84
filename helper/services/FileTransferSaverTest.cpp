// Saving fetched files: plain names, never replacing a file, the kept permission bits, the
// download mark, and nothing left behind when writing fails.
#include "helper/services/FileTransferSaver.h"
#include "helper/services/FileTransferServiceTestSupport.h"

#include "platform/files/ExtendedAttributes.h"
#include "platform/testing/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTemporaryDir>

#include <fstream>
#include <regex>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;

using testing::fileContents;
using testing::modeOf;

// Checks FileTransferSaver partly as plain functions, for the reduced name and the text of the
// mark, and partly by saving into real temporary folders and reading back names, contents and
// modes. Tests compare the whole listing from namesIn, or its length, to show that no temporary
// file stayed beside the saved one. The listing is sorted because a directory iterator gives its
// entries in no fixed order.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileTransferSaverTest, ReducesNamesToOnePlainFileName) {
    // The explicit lengths keep the NUL bytes, at which a plain literal would end. Some literals
    // are split because a hex escape takes in every hex digit that follows: unsplit, the "f" of
    // "fdp" would become part of \xAE. In the last row 251 letters and the four bytes of ".txt"
    // make exactly 255.
    const std::pair<std::string, std::string> rows[] = {
        {"report.pdf", "report.pdf"},
        {"../../.bashrc", ".bashrc"},
        {"/etc/passwd", "passwd"},
        {"..", "Untitled"},
        {".", "Untitled"},
        {"", "Untitled"},
        {"dir/", "Untitled"},
        {std::string("a\nb\tc\x7f\0d", 8), "abcd"},
        {std::string("\r\0", 2), "Untitled"},
        {"Résumé 2024.txt", "Résumé 2024.txt"},
        {"invoice\xE2\x80\xAE"
         "fdp.exe",
         "invoicefdp.exe"},  // right-to-left override
        {"\xE2\x81\xA6"
         "a\xE2\x81\xA9.txt\xE2\x80\x8F",
         "a.txt"},                                         // isolates and a mark
        {"one\xE2\x80\xA8two\xC2\x85.txt", "onetwo.txt"},  // line separator, next line
        {"\xE2\x80\xAE", "Untitled"},
        {std::string(300, 'x') + ".txt", std::string(251, 'x') + ".txt"},
    };
    for (const auto& [given, plain] : rows)
        EXPECT_EQ(FileTransferSaver::plainFileName(given), plain) << given;
}

// A taken name of 255 bytes gets a numbered name that still fits, cut between characters, with
// its extension.
TEST(FileTransferSaverTest, ANumberedNameIsShortenedToFitAndKeepsItsExtension) {
    const std::string twoByte = "\xC3\xA9";  // é
    const struct {
        std::string name;
        std::string firstNumbered;
    } rows[] = {
        {std::string(251, 'a') + ".pdf", std::string(247, 'a') + " (1).pdf"},
        // 125 two-byte letters and "x.pdf": the cut falls inside a letter, so it moves before it.
        {[&] {
             // 125 letters of two bytes and "x.pdf" make 255 bytes. " (1)" and ".pdf" take eight,
             // which leaves 247 for the stem: 123 letters fill 246, and a 124th would need 248.
             std::string n;
             for (int i = 0; i < 125; ++i)
                 n += twoByte;
             return n + "x.pdf";
         }(),
         [&] {
             std::string n;
             for (int i = 0; i < 123; ++i)
                 n += twoByte;
             return n + " (1).pdf";
         }()},
        {std::string(255, 'b'), std::string(251, 'b') + " (1)"},
        // An extension too long to keep is part of the name.
        {"a." + std::string(253, 'c'), "a." + std::string(249, 'c') + " (1)"},
    };
    for (const auto& row : rows) {
        // At exactly 255 bytes there is no room for the four bytes of " (1)", so each row has to
        // lose part of its stem.
        ASSERT_EQ(row.name.size(), 255u);
        QTemporaryDir directory;
        const fs::path folder = directory.path().toStdString();
        std::ofstream(folder / row.name) << "old";
        const fs::path saved = FileTransferSaver::saveInFolder({"new bytes", row.name, std::nullopt}, folder);
        EXPECT_EQ(saved.filename().string(), row.firstNumbered);
        EXPECT_LE(saved.filename().string().size(), 255u);
        // Decoding turns a broken UTF-8 sequence into a replacement character, so the bytes
        // survive the round trip only if no letter was cut in half.
        EXPECT_TRUE(QString::fromUtf8(saved.filename().c_str()).toUtf8() ==
                    QByteArray(saved.filename().c_str()));
        EXPECT_EQ(fileContents(saved), "new bytes");
        EXPECT_EQ(fileContents(folder / row.name), "old");
    }
}

TEST(FileTransferSaverTest, QuarantineValueHasThreeFields) {
    using namespace std::chrono;
    EXPECT_EQ(FileTransferSaver::quarantineValue(system_clock::time_point(seconds(1'700'000'000))),
              "0082;6553f100;PelkoVM;");
    // 31.999 seconds count as 31, which is 1f: the fraction is cut off, not rounded.
    EXPECT_EQ(FileTransferSaver::quarantineValue(system_clock::time_point(milliseconds(31'999))),
              "0082;1f;PelkoVM;");
}

// One case: the name the guest gives, the files already in the folder, and the name the new file
// must get.
struct NameRow {
    const char* name;
    std::vector<const char*> existing;
    const char* saved;
};

class FileTransferSaverNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(FileTransferSaverNameTest, NeverReplacesAFile) {
    const auto& row = GetParam();
    QTemporaryDir directory;
    const fs::path folder = directory.path().toStdString();
    // Each old file holds its own name, so the later check notices a file that was replaced as
    // well as one that was mixed up with another.
    for (const char* existing : row.existing)
        std::ofstream(folder / existing) << "old " << existing;

    const fs::path saved = FileTransferSaver::saveInFolder({"new bytes", row.name, std::nullopt}, folder);
    EXPECT_EQ(saved, folder / row.saved);
    EXPECT_EQ(fileContents(saved), "new bytes");
    for (const char* existing : row.existing)
        EXPECT_EQ(fileContents(folder / existing), std::string("old ") + existing);
    // The temporary file is gone: only the old files and the new one are there.
    EXPECT_EQ(namesIn(folder).size(), row.existing.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FileTransferSaverNameTest,
    ::testing::Values(NameRow{"a.txt", {}, "a.txt"}, NameRow{"a.txt", {"a.txt"}, "a (1).txt"},
                      NameRow{"a.txt", {"a.txt", "a (1).txt", "a (2).txt"}, "a (3).txt"},
                      NameRow{"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
                      NameRow{"Makefile", {"Makefile"}, "Makefile (1)"},
                      NameRow{".profile", {".profile"}, ".profile (1)"},
                      NameRow{"../escape.txt", {}, "escape.txt"}, NameRow{"..", {}, "Untitled"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(FileTransferSaverTest, KeepsOnlyHarmlessPermissionBits) {
    QTemporaryDir directory;
    const fs::path folder = directory.path().toStdString();
    // The umask can be read only by setting it, so it is changed and put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // A given mode is cut down with 0755: 06777 loses setuid, setgid and the write bits of group
    // and others, and 0666 becomes 0644. fchmod ignores the umask, so only the last row depends on
    // it, where the file keeps the mode it was created with. A given 0 is a real mode and differs
    // from no mode at all.
    const std::pair<std::optional<std::int64_t>, mode_t> rows[] = {
        {0755, 0755}, {0644, 0644}, {06777, 0755}, {01777, 0755},
        {0666, 0644}, {0600, 0600}, {0, 0},        {std::nullopt, 0666 & ~mask},
    };
    int index = 0;
    for (const auto& [given, kept] : rows) {
        // The counter gives each row its own name in the shared folder.
        const fs::path saved =
            FileTransferSaver::saveInFolder({"x", "f" + std::to_string(index++), given}, folder);
        EXPECT_EQ(modeOf(saved), kept) << (given ? std::to_string(*given) : "none");
    }
}

TEST(FileTransferSaverTest, MarksTheFileAsDownloaded) {
    QTemporaryDir directory;
    const fs::path folder = directory.path().toStdString();
    const auto before = std::chrono::system_clock::now();
    // The read-only mode tests the order inside fill: the attribute is written while the owner may
    // still write to the file, and the mode is set afterwards.
    const fs::path saved = FileTransferSaver::saveInFolder({"x", "marked.txt", 0444}, folder);
    const auto value = platform::extendedAttribute(saved, FileTransferSaver::quarantineAttribute);
    ASSERT_TRUE(value.has_value());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*value, match, std::regex("0082;([0-9a-f]+);PelkoVM;")));
    const auto seconds = std::stoll(match[1].str(), nullptr, 16);
    // Both sides are whole seconds, so a save within the same second gives equal values.
    EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_EQ(modeOf(saved), 0444u);
}

TEST(FileTransferSaverTest, AChosenPlaceIsReplaced) {
    QTemporaryDir directory;
    const fs::path chosen = fs::path(directory.path().toStdString()) / "chosen.txt";
    std::ofstream(chosen) << "old";
    // The guest's name "guest.txt" has no part in the destination; saveAt uses it only in error
    // messages.
    FileTransferSaver::saveAt({"new", "guest.txt", 0640}, chosen);
    EXPECT_EQ(fileContents(chosen), "new");
    EXPECT_EQ(modeOf(chosen), 0640u);
    // A single name shows that the temporary file was renamed over the old one and did not stay
    // beside it.
    EXPECT_EQ(namesIn(chosen.parent_path()), std::vector<std::string>{"chosen.txt"});
}

TEST(FileTransferSaverTest, AFailedWriteLeavesNothingBehind) {
    QTemporaryDir directory;
    const fs::path folder = directory.path().toStdString();
    std::ofstream(folder / "kept.txt") << "old";
    {
        // The limit of 16 bytes is far below the 4096 to be written, so fill throws and the
        // destructor of TemporaryFile unlinks the partial file. saveAt fails the same way before
        // its rename, which is why "kept.txt" must still hold its old bytes.
        const pelko::testing::FileSizeLimit limit(16);
        EXPECT_THROW(FileTransferSaver::saveInFolder({std::string(4096, 'x'), "big.bin", 0644}, folder),
                     FileTransferSaveError);
        EXPECT_THROW(
            FileTransferSaver::saveAt({std::string(4096, 'x'), "big.bin", 0644}, folder / "kept.txt"),
            FileTransferSaveError);
    }
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(fileContents(folder / "kept.txt"), "old");
    // This failure comes earlier: opening the temporary file in a missing folder gives an error
    // other than EEXIST, so the constructor throws at once without trying another random name.
    EXPECT_THROW(FileTransferSaver::saveInFolder({"x", "a.txt", 0644}, folder / "missing"),
                 FileTransferSaveError);
}

}  // namespace
}  // namespace pelko::helper
