/*
 * Runs each row through both functions of DisplayText: plain() must give the expected string, and
 * the tooltip, parsed as HTML and turned back into text, must give the same one. The second check
 * fails if markup in the input is left unescaped.
 */
#include "platform/widgets/DisplayText.h"

#include <gtest/gtest.h>

#include <QTextDocumentFragment>

namespace pelko::platform {
namespace {

// The name becomes the last part of the test's name, so it has to be unique and made of letters
// and digits.
struct PlainRow {
    const char* name;
    QString text;
    QString shown;
};

class DisplayTextTest : public ::testing::TestWithParam<PlainRow> {};

TEST_P(DisplayTextTest, ShowsOnlyCharactersThatNeitherControlNorReorder) {
    const auto& row = GetParam();
    EXPECT_EQ(DisplayText::plain(row.text), row.shown);
    // The tooltip reads exactly as the plain text, markup and all.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(DisplayText::toolTip(row.text)).toPlainText(), row.shown);
}

const QString replacement(QChar::ReplacementCharacter);

// Each unwanted character is replaced one for one, so the text keeps its length. Of an escape
// sequence only the escape character goes; the printable "[0m" after it stays.
INSTANTIATE_TEST_SUITE_P(
    Rows, DisplayTextTest,
    ::testing::Values(PlainRow{"Ordinary", QStringLiteral("http://example.com/a?b=c"),
                               QStringLiteral("http://example.com/a?b=c")},
                      PlainRow{"Markup", QStringLiteral("<b>node</b> & <img src=x>"),
                               QStringLiteral("<b>node</b> & <img src=x>")},
                      PlainRow{"RightToLeftOverride", QStringLiteral("evil\u202Etxt.exe"),
                               "evil" + replacement + "txt.exe"},
                      PlainRow{"IsolateAndMark", QStringLiteral("a\u2067b\u200Fc"),
                               "a" + replacement + "b" + replacement + "c"},
                      PlainRow{"NewLineAndEscape", QStringLiteral("line\nnext\x1b[0m"),
                               "line" + replacement + "next" + replacement + "[0m"},
                      PlainRow{"UnicodeLetters", QStringLiteral("café 日本"), QStringLiteral("café 日本")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelko::platform
