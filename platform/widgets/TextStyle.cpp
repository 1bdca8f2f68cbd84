/*
 * Derives each role's font from the application font and the secondary colour from a palette, so
 * both follow the desktop's settings at the time of the call. Labels and symbols get their size
 * from the same font computation, which keeps a symbol as tall as text of its role. Colours are
 * applied through the widget's palette.
 */
#include "platform/widgets/TextStyle.h"

#include "platform/widgets/SystemSymbol.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>

namespace pelko::platform {

namespace {

// Point sizes relative to body text, as the desktop toolkits scale them (13 : 11 : 10 : 15).
qreal scale(TextStyle::Role role) {
    switch (role) {
        case TextStyle::subheadline:
            return 11.0 / 13.0;
        case TextStyle::caption:
            return 10.0 / 13.0;
        case TextStyle::title3:
            return 15.0 / 13.0;
        case TextStyle::body:
        case TextStyle::headline:
            break;
    }
    return 1.0;
}

// Sets both roles because labels draw with WindowText while entry fields and item views draw with
// Text.
void setForeground(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

}  // namespace

QFont TextStyle::font(Role role) {
    QFont result = QApplication::font();
    // With a 13 point application font, subheadline becomes 11, caption 10 and title3 15.
    result.setPointSizeF(result.pointSizeF() * scale(role));
    if (role == headline)
        result.setWeight(QFont::DemiBold);
    return result;
}

QLabel* TextStyle::label(const QString& text, Role role, QWidget* parent) {
    auto* result = new QLabel(parent);
    // Set before the text, so that markup in it is never interpreted.
    result->setTextFormat(Qt::PlainText);
    result->setText(text);
    result->setFont(font(role));
    return result;
}

QLabel* TextStyle::symbol(const QString& name, Role role, QWidget* parent, QColor tint) {
    auto* result = new QLabel(parent);
    const int edge = QFontMetrics(font(role)).height();
    SystemSymbol::show(result, name, name, QSize(edge, edge),
                       tint.isValid() ? tint : secondaryColor(result->palette()));
    return result;
}

QColor TextStyle::secondaryColor(const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    // Replaces the alpha instead of multiplying it, so making a widget secondary twice does not
    // fade it further.
    color.setAlphaF(0.55);
    return color;
}

QColor TextStyle::errorColor() {
    return QColor(0xd7, 0x1f, 0x1f);
}

void TextStyle::makeSecondary(QWidget* widget) {
    setForeground(widget, secondaryColor(widget->palette()));
}

void TextStyle::makeError(QWidget* widget) {
    setForeground(widget, errorColor());
}

}  // namespace pelko::platform
