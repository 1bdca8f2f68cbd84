// The destructive role: its red reads on light and dark windows, a menu draws only its enabled
// marked items in it, and a marked button's title takes it.
#include "platform/widgets/DestructiveStyle.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QStyle>

namespace pelko::platform {
namespace {

struct Scheme {
    const char* name;
    QColor window;
    QColor text;
};

// Two windows on each side of the lightness limit of 128 that picks the shade: 239 and 255 get the
// dark red, 45 and 0 the light one.
const Scheme schemes[] = {
    {"light", QColor(0xef, 0xef, 0xef), Qt::black},
    {"white", Qt::white, Qt::black},
    {"dark", QColor(0x2d, 0x2d, 0x2d), Qt::white},
    {"black", Qt::black, QColor(0xee, 0xee, 0xee)},
};

// Starts from the style's standard palette and replaces six roles. Setting a role without a group
// changes it for active, inactive and disabled alike, so disabled items have the scheme's text
// colour too.
QPalette paletteOf(const Scheme& scheme) {
    QPalette palette = QApplication::style()->standardPalette();
    for (const auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        palette.setColor(role, scheme.window);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, scheme.text);
    return palette;
}

// Whether some pixel of the area is clearly red (text is drawn anti-aliased, so not every one is).
bool hasRedPixels(const QImage& image, const QRect& area) {
    // QRect's bottom() and right() are the last row and column inside the area, hence the
    // inclusive bounds.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Black, white and grey have equal channels and give 0; the two reds give 255 - 123 =
            // 132 and 192 - 40 = 152. On the grey windows here an edge pixel passes once the glyph
            // covers a little over half of it.
            if (pixel.red() - std::max(pixel.green(), pixel.blue()) > 80)
                return true;
        }
    return false;
}

TEST(DestructiveStyle, TheRedReadsAsTextOnEveryWindowColour) {
    for (const auto& scheme : schemes) {
        const QColor red = DestructiveStyle::color(paletteOf(scheme));
        EXPECT_GE(DestructiveStyle::contrast(red, scheme.window), 4.5) << scheme.name;
        // The light red passes narrowly, 255 against 2 * 123 = 246; the dark one has 192 against
        // 80.
        EXPECT_GT(red.red(), 2 * std::max(red.green(), red.blue())) << scheme.name << ": it is red";
    }
}

TEST(DestructiveStyle, AMenuDrawsOnlyItsEnabledMarkedItemsInRed) {
    for (const auto& scheme : schemes) {
        DestructiveAwareMenu menu;
        menu.setPalette(paletteOf(scheme));
        QAction* plain = menu.addAction("Show in Files");
        QAction* marked = menu.addAction("Delete");
        QAction* disabled = menu.addAction("Delete Too");
        DestructiveStyle::mark(marked);
        // Marked like the one before it but disabled below, which shows that the mark alone
        // doesn't turn an item red.
        DestructiveStyle::mark(disabled);
        disabled->setEnabled(false);
        EXPECT_TRUE(DestructiveStyle::isMarked(marked));
        EXPECT_FALSE(DestructiveStyle::isMarked(plain));
        // Gives the menu its full size before it is drawn, so the picture holds the items at the
        // rectangles actionGeometry() reports.
        menu.adjustSize();
        const QImage drawn = menu.grab().toImage();
        EXPECT_TRUE(hasRedPixels(drawn, menu.actionGeometry(marked))) << scheme.name;
        EXPECT_FALSE(hasRedPixels(drawn, menu.actionGeometry(plain))) << scheme.name;
        EXPECT_FALSE(hasRedPixels(drawn, menu.actionGeometry(disabled))) << scheme.name;
    }
}

TEST(DestructiveStyle, AMarkedButtonHasARedTitle) {
    for (const auto& scheme : schemes) {
        QPushButton button("Move to Trash");
        // Has to come before apply(), which picks the red from this palette and then overrides the
        // title colour in it.
        button.setPalette(paletteOf(scheme));
        DestructiveStyle::apply(&button);
        button.adjustSize();
        EXPECT_EQ(button.palette().color(QPalette::Active, QPalette::ButtonText),
                  DestructiveStyle::color(paletteOf(scheme)))
            << scheme.name;
        // The palette entry alone doesn't prove that the style paints with it, so the drawn button
        // is searched as well.
        EXPECT_TRUE(hasRedPixels(button.grab().toImage(), button.rect())) << scheme.name;
    }
}

}  // namespace
}  // namespace pelko::platform
