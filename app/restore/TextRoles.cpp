/*
 * Turns a text role into a pixel-sized font and a tone into a colour, and builds labels that carry
 * both. Colours are worked out from the widget's palette at the moment of the call, so a returned
 * colour does not follow a later palette change. Labels are created first and styled afterwards,
 * because their own palette and font metrics feed the result.
 */
#include "app/restore/TextRoles.h"

#include "platform/widgets/SystemSymbol.h"

#include <QLabel>
#include <QPalette>

namespace pelko::app {

namespace {

// Lightness runs from 0 to 255 and the background is split at the middle: 127 counts as dark, 128
// as light.
bool isDark(const QWidget* widget) {
    return widget->palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace

void applyTextRole(QWidget* widget, TextRole role) {
    // Starts from the widget's current font, so the family carries over, and the roles that set
    // just a size keep whatever weight the widget had.
    QFont font = widget->font();
    switch (role) {
        case TextRole::title2:
            font.setPixelSize(20);
            font.setBold(true);
            break;
        case TextRole::headline:
            font.setPixelSize(14);
            font.setWeight(QFont::DemiBold);
            break;
        case TextRole::subheadline:
            font.setPixelSize(12);
            break;
        case TextRole::footnote:
        case TextRole::caption:
        case TextRole::small:
            font.setPixelSize(11);
            break;
        case TextRole::labelColumn:
            font.setPixelSize(12);
            font.setWeight(QFont::DemiBold);
            break;
    }
    widget->setFont(font);
}

QColor toneColor(const QWidget* widget, TextTone tone) {
    const bool dark = isDark(widget);
    switch (tone) {
        case TextTone::primary:
            return widget->palette().color(QPalette::WindowText);
        case TextTone::secondary: {
            QColor color = widget->palette().color(QPalette::WindowText);
            // The window text colour at 62 % opacity, so it suits light and dark palettes without
            // a pair of its own. The alpha is set, not multiplied: applying this tone twice still
            // gives 62 %.
            color.setAlphaF(0.62f);
            return color;
        }
        case TextTone::warning:
            // The fixed tones come in pairs, the brighter one for a dark window and the deeper one
            // for a light window.
            return dark ? QColor(255, 159, 10) : QColor(178, 82, 0);
        case TextTone::error:
            return dark ? QColor(255, 105, 97) : QColor(196, 0, 20);
        case TextTone::success:
            return dark ? QColor(48, 209, 88) : QColor(20, 130, 50);
        case TextTone::accent:
            return widget->palette().color(QPalette::Highlight);
    }
    // Reached just by a value outside the enumeration, and yields an invalid QColor.
    return {};
}

void applyTextTone(QWidget* widget, TextTone tone) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, toneColor(widget, tone));
    palette.setColor(QPalette::Text, toneColor(widget, tone));
    widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, TextRole role, TextTone tone, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // QLabel's default format guesses whether a text is rich; a fixed plain format shows angle
    // brackets as typed.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    applyTextRole(label, role);
    // A new label already draws in the palette's window text colour, so primary sets no palette of
    // its own.
    if (tone != TextTone::primary)
        applyTextTone(label, tone);
    return label;
}

QLabel* symbolLabel(const char* symbolName, TextTone tone, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    setSymbol(label, symbolName, tone);
    return label;
}

void setSymbol(QLabel* label, const char* symbolName, TextTone tone) {
    // The symbol is a square one text line high, so a font has to be set before this call to
    // count.
    const int size = label->fontMetrics().height();
    platform::SystemSymbol::show(label, symbolName, {}, QSize(size, size), toneColor(label, tone));
}

}  // namespace pelko::app
