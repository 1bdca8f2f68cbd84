/*
 * Asks for the row role by role, as a view would, and compares the values; the icon is rendered
 * and checked pixel by pixel.
 */
#include "platform/widgets/DropHintRow.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>

namespace pelko::platform {
namespace {

const QColor accent(10, 120, 230);

QVariant hint(int role) {
    return dropHintRowData(role, QStringLiteral("Drop files here"), QStringLiteral("list.dropHint"), accent);
}

TEST(DropHintRow, ShowsItsTextAndSymbolInTheAccentAndGoesByItsName) {
    EXPECT_EQ(hint(Qt::DisplayRole).toString(), "Drop files here");
    EXPECT_EQ(hint(Qt::AccessibleTextRole).toString(), "list.dropHint");
    EXPECT_EQ(hint(Qt::ForegroundRole).value<QColor>(), accent);

    const QImage symbol = hint(Qt::DecorationRole)
                              .value<QIcon>()
                              .pixmap(QSize(18, 18))
                              .toImage()
                              .convertToFormat(QImage::Format_ARGB32);
    int inked = 0;
    for (int y = 0; y < symbol.height(); ++y)
        for (int x = 0; x < symbol.width(); ++x) {
            const QColor pixel = symbol.pixelColor(x, y);
            inked += pixel.alpha() > 0 ? 1 : 0;
            // Only opaque pixels must match the accent exactly: those at smoothed edges are partly
            // transparent, and their colour can be off by rounding.
            if (pixel.alpha() == 255) {
                EXPECT_EQ(pixel.rgb(), accent.rgb());
            }
        }
    // An empty picture would pass the loop above without a single comparison, so a minimum of
    // drawn pixels is required.
    EXPECT_GT(inked, 20) << "the tray symbol is drawn";

    // Sample roles the row leaves empty; an invalid value differs from an empty string, which
    // would count as an answer.
    for (const int role : {int(Qt::ToolTipRole), int(Qt::EditRole), int(Qt::UserRole)})
        EXPECT_FALSE(hint(role).isValid()) << role;
}

}  // namespace
}  // namespace pelko::platform
