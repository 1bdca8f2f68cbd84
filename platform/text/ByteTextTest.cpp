/*
 * Checks both conversions against one table of bytes and their text, then the way back alone for
 * text that holds no escapes.
 */
#include "platform/text/ByteText.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

// A sequence cut short is escaped byte by byte: E2 stops the run, then 80 starts no character
// either, so the row "cut" ends in U+DCE2 and U+DC80.
TEST(ByteTextTest, BytesComeBackAsTheyWentWhateverTheyAre) {
    const struct {
        std::string bytes;
        QString text;
    } rows[] = {
        {"", ""},
        {"plain /path/é 日本 \xf0\x9f\x98\x80", QString::fromUtf8("plain /path/é 日本 \xf0\x9f\x98\x80")},
        {"T\x9b"
         "31m\x9d",
         QString("T") + QChar(0xDC9B) + "31m" + QChar(0xDC9D)},
        {"latin-1 \xe9t\xe9", QString("latin-1 ") + QChar(0xDCE9) + "t" + QChar(0xDCE9)},
        {"cut \xe2\x80", QString("cut ") + QChar(0xDCE2) + QChar(0xDC80)},
        {"surrogate \xed\xa0\x80", QString("surrogate ") + QChar(0xDCED) + QChar(0xDCA0) + QChar(0xDC80)},
        {"\xff\xfe", QString(QChar(0xDCFF)) + QChar(0xDCFE)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(textOfBytes(row.bytes), row.text) << row.bytes;
        EXPECT_EQ(bytesOfText(row.text), row.bytes) << row.bytes;
    }
}

TEST(ByteTextTest, OtherTextIsItsUTF8) {
    // A pair of surrogates is one character, not two escapes.
    const QString pair = QString::fromUtf8("\xf0\x9f\x98\x80");
    // U+1F600 lies past U+FFFF, so Qt's UTF-16 holds it as two units; the test stops here if the
    // text is not such a pair.
    ASSERT_EQ(pair.size(), 2);
    EXPECT_EQ(bytesOfText(pair), "\xf0\x9f\x98\x80");
    EXPECT_EQ(bytesOfText(QString::fromUtf8("ü")), "\xc3\xbc");
}

}  // namespace
}  // namespace pelko::platform
