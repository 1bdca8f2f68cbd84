/*
 * Keeps the destructive flag as a dynamic property on actions and buttons and derives the red from
 * a palette's window colour. Marking an action changes nothing by itself: the menu looks the flag
 * up whenever it fills in an item's style option, while a button gets the red written into its own
 * palette at once.
 */
#include "platform/widgets/DestructiveStyle.h"

#include <QAbstractButton>
#include <QAction>
#include <QStyleOptionMenuItem>

#include <algorithm>
#include <cmath>

namespace pelko::platform {

namespace {

constexpr const char* destructiveProperty = "destructive";

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

double relativeLuminance(const QColor& color) {
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

}  // namespace

QColor DestructiveStyle::color(const QPalette& palette) {
    // The GNOME desktop's destructive reds: both keep at least 4.5:1 against their window colour.
    return isDark(palette) ? QColor(0xff, 0x7b, 0x63) : QColor(0xc0, 0x1c, 0x28);
}

// Only the property is set, so a menu that doesn't read it draws the item like the others.
void DestructiveStyle::mark(QAction* action) {
    action->setProperty(destructiveProperty, true);
}

bool DestructiveStyle::isMarked(const QAction* action) {
    return action && action->property(destructiveProperty).toBool();
}

// The shade comes from the palette the button has at this call, so the scheme's palette has to be
// set first. The Disabled group is left alone, so a disabled button doesn't turn red.
void DestructiveStyle::apply(QAbstractButton* button) {
    button->setProperty(destructiveProperty, true);
    QPalette palette = button->palette();
    const QColor red = color(palette);
    palette.setColor(QPalette::Active, QPalette::ButtonText, red);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, red);
    button->setPalette(palette);
}

double DestructiveStyle::contrast(const QColor& foreground, const QColor& background) {
    const double alpha = foreground.alphaF();
    // A see-through foreground is blended first, since its contrast depends on what shines
    // through: black at half opacity on white counts as mid grey, about 4:1 instead of 21:1.
    const QColor laid =
        QColor::fromRgbF(float(foreground.redF() * alpha + background.redF() * (1 - alpha)),
                         float(foreground.greenF() * alpha + background.greenF() * (1 - alpha)),
                         float(foreground.blueF() * alpha + background.blueF() * (1 - alpha)));
    const double a = relativeLuminance(laid);
    const double b = relativeLuminance(background);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

DestructiveAwareMenu::DestructiveAwareMenu(QWidget* parent) : QMenu(parent) {}

DestructiveAwareMenu::DestructiveAwareMenu(const QString& title, QWidget* parent) : QMenu(title, parent) {}

void DestructiveAwareMenu::initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const {
    QMenu::initStyleOption(option, action);
    // The base class has already filled in the palette that is changed below. A null action counts
    // as unmarked, so isEnabled() is never called on one.
    if (!DestructiveStyle::isMarked(action) || !action->isEnabled())
        return;
    const QColor red = DestructiveStyle::color(option->palette);
    for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        option->palette.setColor(role, red);
}

}  // namespace pelko::platform
