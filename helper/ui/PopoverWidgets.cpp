// Colours are mixed from the palette, so the popovers follow a dark or light theme.
#include "helper/ui/PopoverWidgets.h"

#include "platform/widgets/ElidingLabel.h"
#include "platform/widgets/SystemSymbol.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace pelko::helper::popover {

namespace {

// Blends channel by channel: an amount of 1 gives a, 0 gives b, and the amount must stay between
// them. Black on white at 0.62 gives 0 * 0.62 + 1 * 0.38 = 0.38 per channel, a dark grey. Alpha is
// not carried over, so the result is opaque.
QColor mix(const QColor& a, const QColor& b, double amountOfA) {
    return QColor::fromRgbF(a.redF() * amountOfA + b.redF() * (1 - amountOfA),
                            a.greenF() * amountOfA + b.greenF() * (1 - amountOfA),
                            a.blueF() * amountOfA + b.blueF() * (1 - amountOfA));
}

// Starts from a copy of the application's font, so the family follows the system while the pixel
// size replaces its own size.
QFont fontOfSize(int pixelSize, bool semibold) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    if (semibold)
        font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

// Without a widget the application's palette is used. The mix is made from the palette as it is at
// the time of the call.
QColor color(const QWidget* widget, Tone tone) {
    const QPalette palette = widget ? widget->palette() : QApplication::palette();
    const QColor text = palette.color(QPalette::WindowText);
    const QColor background = palette.color(QPalette::Window);
    switch (tone) {
        case Tone::primary:
            return text;
        case Tone::secondary:
            return mix(text, background, 0.62);
        case Tone::tertiary:
            return mix(text, background, 0.48);
    }
    // Reached only for a value that is none of the enumerators.
    return text;
}

// The label has no parent, so the caller owns it until a layout or parent takes it. Plain text is
// set because QLabel would otherwise guess and could render the text as markup.
QLabel* makeLabel(const QString& text, int pixelSize, Tone tone, bool semibold, bool wraps) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(fontOfSize(pixelSize, semibold));
    label->setWordWrap(wraps);
    QPalette palette = label->palette();
    // The tone is mixed from the label's still unchanged palette; mixing again after setPalette
    // would fade the text a second time.
    palette.setColor(QPalette::WindowText, color(label, tone));
    label->setPalette(palette);
    return label;
}

QLabel* makeTitle(const QString& text) {
    return makeLabel(text, 13, Tone::primary, true);
}

platform::ElidingLabel* makeElidingLabel(const QString& text, int pixelSize, Tone tone, bool semibold) {
    auto* label = new platform::ElidingLabel(text);
    label->setFont(fontOfSize(pixelSize, semibold));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color(label, tone));
    label->setPalette(palette);
    return label;
}

// Callers must check for nullptr before adding the result to a layout.
QLabel* makeSymbol(const QString& name, const QString& description, int size) {
    auto* symbol = new QLabel;
    if (!platform::SystemSymbol::show(symbol, name, description, QSize(size, size),
                                      color(symbol, Tone::secondary))) {
        delete symbol;
        return nullptr;
    }
    return symbol;
}

QToolButton* makeSymbolButton(const QString& name, const QString& description, int size) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Leaves 2 pixels on each side of the symbol, so a size of 16 gives a button of 20 by 20.
    button->setFixedSize(size + 4, size + 4);
    button->setToolTip(description);
    platform::SystemSymbol::show(button, name, description, QSize(size, size),
                                 color(button, Tone::secondary));
    return button;
}

QPushButton* makePushButton(const QString& title, const QString& objectName) {
    auto* button = new QPushButton(title);
    button->setObjectName(objectName);
    button->setFocusPolicy(Qt::NoFocus);
    // Inside a dialog a push button is auto-default unless told otherwise, and Enter could then
    // press it.
    button->setAutoDefault(false);
    return button;
}

QToolButton* makeInlineButton(const QString& title, int pixelSize) {
    auto* button = new QToolButton;
    button->setText(title);
    button->setFont(fontOfSize(pixelSize, false));
    button->setAutoRaise(false);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}

QWidget* makeSeparator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace pelko::helper::popover
