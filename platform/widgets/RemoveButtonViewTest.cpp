// The rows' remove control, under both of its names: its symbol, its colour with and without the
// pointer over it, and one call of its action per click.
#include "platform/widgets/RemoveButtonView.h"

#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>

#include <memory>

namespace pelko::platform {
namespace {

using Factory = std::function<std::unique_ptr<RemoveButtonView>(std::function<void()>)>;

// The parameter builds a button from an action, so one test body covers both classes.
class RemoveButtonViewTest : public ::testing::TestWithParam<Factory> {};

TEST_P(RemoveButtonViewTest, IsARedMinusUnderThePointerAndReadableOtherwise) {
    int pressed = 0;
    // The action holds a reference to the counter, which is declared first and so outlives the
    // button.
    const auto button = GetParam()([&] { ++pressed; });
    EXPECT_EQ(SystemSymbol::nameOf(button.get()), "minus.circle.fill");
    EXPECT_TRUE(SystemSymbol::exists("minus.circle.fill"));
    EXPECT_FALSE(button->isHovered());
    // A symbol (not text) needs 3:1 against the window, light or dark.
    const std::pair<QColor, QColor> schemes[] = {{QColor(0xef, 0xef, 0xef), Qt::black},
                                                 {QColor(0x2d, 0x2d, 0x2d), Qt::white}};
    // Both schemes use the same button, so each pass has to end with the pointer gone: a hover
    // left over would fail the next pass's first checks.
    for (const auto& [window, text] : schemes) {
        QPalette palette = button->palette();
        palette.setColor(QPalette::Window, window);
        palette.setColor(QPalette::WindowText, text);
        button->setPalette(palette);
        // The button reads its own palette at each call, so the colour follows the new scheme
        // without a repaint.
        EXPECT_EQ(button->symbolColor(), TextStyle::secondaryColor(palette));
        EXPECT_GE(DestructiveStyle::contrast(button->symbolColor(), window), 3.0)
            << window.name().toStdString();

        // Sent straight to the button, the event is handled before sendEvent returns, so the hover
        // can be checked without a real cursor or a turn of the event loop.
        QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
        QApplication::sendEvent(button.get(), &enter);
        EXPECT_TRUE(button->isHovered());
        EXPECT_EQ(button->symbolColor(), DestructiveStyle::color(palette));
        EXPECT_GE(DestructiveStyle::contrast(button->symbolColor(), window), 3.0)
            << window.name().toStdString();
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(button.get(), &leave);
        EXPECT_FALSE(button->isHovered());
        EXPECT_EQ(button->symbolColor(), TextStyle::secondaryColor(palette));
    }

    button->click();
    EXPECT_EQ(pressed, 1);
    // It draws the symbol, not a button face.
    button->resize(button->sizeHint());
    const QImage drawn = button->grab().toImage();
    // At a pixel ratio of 1 the grab is 20 by 20 with its centre at (9, 9), so the point read is
    // (9, 4): inside the symbol's square, which runs from 2 to 17, and above its middle.
    EXPECT_GT(drawn.pixelColor(drawn.rect().center() + QPoint(0, -5)).alpha(), 0);
}

// The index picks the name of the run: 0 gives Row, 1 gives FolderRow.
INSTANTIATE_TEST_SUITE_P(
    Names, RemoveButtonViewTest,
    ::testing::Values(
        Factory([](auto action) { return std::make_unique<RemoveButtonView>(std::move(action)); }),
        Factory([](auto action) { return std::make_unique<FolderRemoveButtonView>(std::move(action)); })),
    [](const auto& info) { return info.index == 0 ? std::string("Row") : std::string("FolderRow"); });

}  // namespace
}  // namespace pelko::platform
