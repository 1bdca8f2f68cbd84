/*
 * Holds a table of byte strings and what a terminal is to be shown for them, and sends each row
 * through both overloads, the one for bytes and the one for Qt's text.
 */
#include "platform/text/TerminalText.h"

#include "platform/text/ByteText.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

TEST(TerminalTextTest, ControlCharactersAreShownAsEscapes) {
    const struct {
        // A std::string, because one row holds a zero byte, which would end a C string; that row
        // gives its length, 8.
        std::string text;
        std::string shown;
    } rows[] = {
        {"plain text, é and 日本", "plain text, é and 日本"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"line\nfake line\r", "line\\x0afake line\\x0d"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xc2\x9b"
         "31m and \xc2\xa0",
         "c1 \\u009b31m and \xc2\xa0"},
        {"back\\x1b", "back\\\\x1b"},
        {"C:\\users and a\\\\b", "C:\\\\users and a\\\\\\b"},
        {"back\\\x1b and \\\xe2\x80\xae", "back\\\\\\x1b and \\\\\\u202e"},
        {"cannot contain /, :, or \\ characters, nor end in \\",
         "cannot contain /, :, or \\ characters, nor end in \\"},
        {"stray \xff byte", "stray \\xff byte"},
        // Bytes that are no UTF-8 of their own, C1 controls for a terminal that reads bytes.
        {"raw c1 \x9b"
         "31m and \x9d"
         "0;t\x9c",
         "raw c1 \\x9b31m and \\x9d0;t\\x9c"},
        {"T\x9b\x9d\x1b]0;PWNED\x07", "T\\x9b\\x9d\\x1b]0;PWNED\\x07"},
        {"lone continuation \x80 and latin-1 \xe9t\xe9", "lone continuation \\x80 and latin-1 \\xe9t\\xe9"},
        {"overlong \xc0\x9b and \xe0\x82\x9b", "overlong \\xc0\\x9b and \\xe0\\x82\\x9b"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past the last \xf4\x90\x80\x80 \xf5", "past the last \\xf4\\x90\\x80\\x80 \\xf5"},
        {"four bytes \xf0\x9f\x98\x80 kept", "four bytes \xf0\x9f\x98\x80 kept"},
        {"back\\\x9b", "back\\\\\\x9b"},
        {"exe.\xe2\x80\xaegnp", "exe.\\u202egnp"},
        {"\xe2\x80\xaa"
         "a\xe2\x81\xa6"
         "b\xe2\x81\xa9"
         "c\xe2\x80\x8f",
         "\\u202aa\\u2066b\\u2069c\\u200f"},
        {"one\xe2\x80\xa8two \xd8\x9c", "one\\u2028two \\u061c"},
        {"dash \xe2\x80\x94 and \xe2\x81\xa0 kept", "dash \xe2\x80\x94 and \xe2\x81\xa0 kept"},
        {"cut \xe2\x80", "cut \\xe2\\x80"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(terminalSafeText(row.text), row.shown) << row.text;
        // The same text carried in Qt's text type with its bytes kept, as a path from the
        // command line is.
        EXPECT_EQ(terminalSafeText(textOfBytes(row.text)).toStdString(), row.shown) << row.text;
    }
}

}  // namespace
}  // namespace pelko::platform
