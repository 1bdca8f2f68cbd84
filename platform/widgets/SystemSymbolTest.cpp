/*
 * Checks the symbol helper from lookup through drawing to what a widget keeps. The cases work with
 * the bundled symbols and build real pixmaps and widgets, so a QApplication has to exist before
 * they run. Failure is covered next to success: an unknown name must give a null pixmap and must
 * leave a widget as it was.
 */
#include "platform/widgets/SystemSymbol.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QToolButton>

namespace pelko::platform {
namespace {

TEST(SystemSymbol, BundledSymbolsAreFoundByTheirNames) {
    for (const char* name : {"doc", "doc.on.clipboard", "powerplug", "xmark.octagon", "checkmark"})
        EXPECT_TRUE(SystemSymbol::exists(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(SystemSymbol::exists(QStringLiteral("no.such.symbol")));
    EXPECT_FALSE(SystemSymbol::exists(QString()));
    EXPECT_TRUE(SystemSymbol::pixmap(QStringLiteral("no.such.symbol"), {14, 14}, Qt::black).isNull());
}

TEST(SystemSymbol, IsDrawnInTheTintOnly) {
    const QImage image = SystemSymbol::pixmap(QStringLiteral("checkmark"), {24, 24}, QColor(200, 30, 40))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    // At the default device pixel ratio of 1.0, 24 device-independent pixels are 24 image pixels.
    ASSERT_EQ(image.size(), QSize(24, 24));
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Antialiased edges are partly transparent and their colour can be off by rounding, so
            // only opaque pixels are compared exactly.
            if (pixel.alpha() < 255)
                continue;
            ++inked;
            EXPECT_EQ(pixel.rgb(), QColor(200, 30, 40).rgb());
        }
    // Without this count a blank image would pass, as the loop would have compared nothing.
    EXPECT_GT(inked, 10);
}

TEST(SystemSymbol, WidgetsKeepTheNameAndTheDescription) {
    QLabel label;
    ASSERT_TRUE(
        SystemSymbol::show(&label, QStringLiteral("doc"), QStringLiteral("File"), {14, 14}, Qt::gray));
    EXPECT_EQ(SystemSymbol::nameOf(&label), QStringLiteral("doc"));
    EXPECT_EQ(label.accessibleName(), QStringLiteral("File"));
    EXPECT_EQ(label.size(), QSize(14, 14));

    QToolButton button;
    ASSERT_TRUE(SystemSymbol::show(&button, QStringLiteral("doc.on.clipboard"), QStringLiteral("Copy URL"),
                                   {16, 16}, Qt::gray));
    EXPECT_EQ(SystemSymbol::nameOf(&button), QStringLiteral("doc.on.clipboard"));
    EXPECT_FALSE(button.icon().isNull());
    // The button already shows a symbol, so a failed call that cleared or overwrote anything would
    // show in the two checks below.
    EXPECT_FALSE(SystemSymbol::show(&button, QStringLiteral("no.such.symbol"), QStringLiteral("x"), {16, 16},
                                    Qt::gray));
    EXPECT_EQ(SystemSymbol::nameOf(&button), QStringLiteral("doc.on.clipboard"));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Copy URL"));
}

}  // namespace
}  // namespace pelko::platform
