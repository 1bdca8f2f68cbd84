// The rows' remove control, under both of its names: its symbol, its colour with and without the
// pointer over it, and one call of its action per click.
#include "platform/widgets/RemoveButtonView.h"

#include "platform/widgets/SystemSymbol.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>

#include <memory>

namespace pelko::platform {
namespace {

using Factory = std::function<std::unique_ptr<RemoveButtonView>(std::function<void()>)>;

class RemoveButtonViewTest : public ::testing::TestWithParam<Factory> {};

TEST_P(RemoveButtonViewTest, IsARedMinusUnderThePointerAndFaintOtherwise) {
    int pressed = 0;
    const auto button = GetParam()([&] { ++pressed; });
    EXPECT_EQ(SystemSymbol::nameOf(button.get()), "minus.circle.fill");
    EXPECT_TRUE(SystemSymbol::exists("minus.circle.fill"));
    EXPECT_FALSE(button->isHovered());
    QColor faint = button->palette().color(QPalette::WindowText);
    faint.setAlphaF(0.25);
    EXPECT_EQ(button->symbolColor(), faint);

    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    QApplication::sendEvent(button.get(), &enter);
    EXPECT_TRUE(button->isHovered());
    EXPECT_EQ(button->symbolColor(), QColor(255, 59, 48));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button.get(), &leave);
    EXPECT_FALSE(button->isHovered());
    EXPECT_EQ(button->symbolColor(), faint);

    button->click();
    EXPECT_EQ(pressed, 1);
    // It draws the symbol, not a button face.
    button->resize(button->sizeHint());
    const QImage drawn = button->grab().toImage();
    EXPECT_GT(drawn.pixelColor(drawn.rect().center() + QPoint(0, -5)).alpha(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RemoveButtonViewTest,
    ::testing::Values(
        Factory([](auto action) { return std::make_unique<RemoveButtonView>(std::move(action)); }),
        Factory([](auto action) { return std::make_unique<FolderRemoveButtonView>(std::move(action)); })),
    [](const auto& info) { return info.index == 0 ? std::string("Row") : std::string("FolderRow"); });

}  // namespace
}  // namespace pelko::platform
