/*
 * Sizes labels directly, without showing them, and reads displayedText(), the same string the
 * label paints: the full text at the size hint, a shortened one at half that width.
 */
#include "platform/widgets/ElidingLabel.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

TEST(ElidingLabel, ShortensInTheMiddleOnlyWhenItLacksRoom) {
    const QString name = QStringLiteral("quarterly-report-draft-version-seven-final.pdf");
    ElidingLabel label(name);
    label.resize(label.sizeHint());
    EXPECT_EQ(label.displayedText(), name);

    label.resize(label.sizeHint().width() / 2, label.sizeHint().height());
    const QString shown = label.displayedText();
    ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // What stands before the ellipsis must begin the name and what follows must end it, so nothing
    // is altered or reordered, only left out.
    EXPECT_TRUE(name.startsWith(shown.section(QChar(0x2026), 0, 0)));
    EXPECT_TRUE(name.endsWith(shown.section(QChar(0x2026), 1)));
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".pdf")));
    EXPECT_EQ(label.text(), name);
}

TEST(ElidingLabel, DrawsMarkupAsText) {
    ElidingLabel label(QStringLiteral("<b>bold</b>"));
    label.resize(label.sizeHint());
    EXPECT_EQ(label.displayedText(), QStringLiteral("<b>bold</b>"));
}

}  // namespace
}  // namespace pelko::platform
