// The record a suspend keeps for the resume: digests only, read once, and anything in its place
// that is not such a record (a link, a large or malformed file) is refused and removed as it stands.
#include "helper/services/ClipboardResumeRecord.h"

#include "helper/services/RuntimeFolderRecordTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelko::helper {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

using ClipboardResumeRecordTest = testing::RuntimeFolderRecordTest<ClipboardResumeRecord>;

// Saves and takes records in a folder, checking both what comes back and what is left on disk. The
// cases cover the round trip, content that must be refused, and a link standing where the record
// belongs. The refusal case plants each bad entry at the path a real record would use, so take()
// meets it as it would its own file.
TEST_F(ClipboardResumeRecordTest, KeepsDigestsOnlyAndIsTakenOnce) {
    const std::string secret(32, '\x01');
    // The two rows cover both digests present and both absent. The 0xfe bytes have their high bit
    // set, which checks that the hex conversion handles bytes above 0x7f.
    const ClipboardResumeRecord records[] = {
        {.guestDigest = secret, .hostDigest = std::string(32, '\xfe'), .hostDealtWith = true},
        {.guestDigest = std::nullopt, .hostDigest = std::nullopt, .hostDealtWith = false},
    };
    for (const auto& record : records) {
        record.save(folder(), bundle);
        EXPECT_EQ(readText(file()).find(secret), std::string::npos) << "only as hex digits";
        EXPECT_EQ(ClipboardResumeRecord::take(folder(), bundle), record);
        EXPECT_FALSE(fs::exists(file()));
        // The first take removed the file, so a second resume finds nothing.
        EXPECT_EQ(ClipboardResumeRecord::take(folder(), bundle), std::nullopt);
    }
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(ClipboardResumeRecord::fileName(bundle).rfind("clipboard-", 0), 0u);
    EXPECT_NE(ClipboardResumeRecord::fileName(bundle), ClipboardResumeRecord::fileName(bundle + "2"));
}

TEST_F(ClipboardResumeRecordTest, WhatIsNoRecordIsRefusedAndRemoved) {
    const fs::path elsewhere = folder() / "elsewhere";
    // A real record is saved and then moved aside, so the link planted below leads to content that
    // would be accepted as a plain file. Only its being a link can cause the refusal.
    ClipboardResumeRecord{.guestDigest = std::nullopt, .hostDigest = std::nullopt, .hostDealtWith = true}.save(
        folder(), bundle);
    fs::rename(file(), elsewhere);
    const std::string valid = readText(elsewhere);
    const std::string digits(64, 'a');
    // Each lambda plants one bad entry at the record's path; "elsewhere" must stay in place until
    // the link row has run.
    expectEachRefusedAndRemoved({
        {"NotJSON", [&] { writeText(file(), "clipboard"); }},
        {"NoFlag", [&] { writeText(file(), "{}"); }},
        {"ShortDigest", [&] { writeText(file(), R"({"hostDealtWith":true,"guest":"abcd"})"); }},
        {"UpperCaseDigest",
         [&] { writeText(file(), R"({"hostDealtWith":true,"host":")" + std::string(64, 'A') + "\"}"); }},
        {"DigestNotText", [&] { writeText(file(), R"({"hostDealtWith":true,"guest":12})"); }},
        {"TooLarge",
         [&] {
             // The digest is well formed and the padding is whitespace JSON allows, so size alone
             // makes this invalid: 4096 spaces plus the rest exceed largestFile.
             writeText(file(), R"({"hostDealtWith":true,"guest":")" + digits + "\"," +
                                   std::string(ClipboardResumeRecord::largestFile, ' ') + "}");
         }},
        {"LinkToARecord", [&] { fs::create_symlink(elsewhere, file()); }},
        {"Folder", [&] { fs::create_directory(file()); }},
    });
    EXPECT_EQ(readText(elsewhere), valid) << "a link's target is left alone";
}

TEST_F(ClipboardResumeRecordTest, ASaveReplacesALinkRatherThanWritingThroughIt) {
    const fs::path elsewhere = folder() / "elsewhere";
    writeText(elsewhere, "not the record's");
    fs::create_symlink(elsewhere, file());
    // The digest holds raw bytes, not hex, so 'g' is a valid value here; it is stored as "67".
    const ClipboardResumeRecord record{.guestDigest = std::string(32, 'g'), .hostDigest = std::nullopt,
                                       .hostDealtWith = true};
    record.save(folder(), bundle);
    EXPECT_EQ(readText(elsewhere), "not the record's");
    // The link itself must be gone, with a plain file in its place, or the take below would refuse
    // it.
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(ClipboardResumeRecord::take(folder(), bundle), record);
}

}  // namespace
}  // namespace pelko::helper
