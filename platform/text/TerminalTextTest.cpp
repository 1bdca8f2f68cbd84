#include "platform/text/TerminalText.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

TEST(TerminalTextTest, ControlCharactersAreShownAsEscapes) {
    const struct {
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
        {"stray \xff byte", "stray \xff byte"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(terminalSafeText(row.text), row.shown) << row.text;
}

}  // namespace
}  // namespace pelko::platform
