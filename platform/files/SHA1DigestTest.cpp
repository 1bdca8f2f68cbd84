/*
 * Checks the digest against published SHA-1 values and against itself, fed from memory and from
 * files in a temporary folder. The digest of "abc" serves as the common answer: it is reached
 * directly, through copies taken after "ab", and as the first three bytes of a longer file.
 */
#include "platform/files/SHA1Digest.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

using pelko::platform::SHA1Digest;

namespace {

struct KnownDigest {
    std::string input;
    const char* hex;
};

// Five million bytes exceed the 4 MiB (4,194,304 byte) read size, so hashing that file takes more
// than one read.
const KnownDigest kKnown[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {std::string(5'000'000, 'a'), nullptr},  // checked against the piecewise digest below
};

TEST(SHA1DigestTest, FileDigestMatchesPiecewiseDigestAndKnownValues) {
    QTemporaryDir folder;
    for (const KnownDigest& known : kKnown) {
        const std::filesystem::path file = folder.filePath("input").toStdString();
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before it is hashed.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << known.input;
        SHA1Digest pieces;
        // Five million bytes make six full pieces and a last one of 333,338; the empty input makes
        // no update call.
        for (std::size_t at = 0; at < known.input.size(); at += 777'777)
            pieces.update(known.input.data() + at, std::min<std::size_t>(777'777, known.input.size() - at));
        const std::string piecewise = pieces.finishHex();
        EXPECT_EQ(SHA1Digest::ofFile(file), piecewise);
        if (known.hex) {
            EXPECT_EQ(piecewise, known.hex);
        }
    }
}

// A copy taken part-way carries on by itself: neither what the original is fed afterwards nor its
// finishing touches the copy.
TEST(SHA1DigestTest, ACopyGoesOnFromWhereTheOriginalWas) {
    SHA1Digest original;
    original.update("ab", 2);
    SHA1Digest copy(original);
    original.update("x", 1);
    SHA1Digest assigned;
    assigned.update("unrelated", 9);
    // Replaces the state that "unrelated" left, so none of those bytes may show in the result.
    assigned = copy;
    SHA1Digest whole;
    whole.update("abx", 3);
    EXPECT_EQ(original.finishHex(), whole.finishHex());
    copy.update("c", 1);
    assigned.update("c", 1);
    EXPECT_EQ(copy.finishHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(assigned.finishHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1DigestTest, PrefixOfAFileAndErrors) {
    QTemporaryDir folder;
    const std::filesystem::path file = folder.filePath("input").toStdString();
    std::ofstream(file, std::ios::binary) << "abcdef";
    SHA1Digest prefix;
    prefix.updateFromFile(file, 3);
    EXPECT_EQ(prefix.finishHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The file holds six bytes, one fewer than asked for.
    EXPECT_THROW(prefix.updateFromFile(file, 7), std::filesystem::filesystem_error);
    EXPECT_THROW(SHA1Digest::ofFile(folder.filePath("missing").toStdString()),
                 std::filesystem::filesystem_error);
}

}  // namespace
