/*
 * Paints a tinted symbol where a button face would be and hands clicks to a stored callback. Enter
 * and leave events set one hover flag; a change of that flag schedules a repaint, and the paint
 * works out the colour afresh, so a new palette also shows at the next paint.
 */
#include "platform/widgets/RemoveButtonView.h"

#include "platform/widgets/DestructiveStyle.h"
#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QEnterEvent>
#include <QPainter>

namespace pelko::platform {

namespace {

constexpr int symbolSize = 16;

}  // namespace

RemoveButtonView::RemoveButtonView(std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), m_action(std::move(action)) {
    setProperty(SystemSymbol::namePropertyName, QString::fromLatin1(symbolName));
    setAccessibleName("Remove");
    setCursor(Qt::ArrowCursor);
    // A click leaves the keyboard focus where it was, for instance in a field of the same row.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a button made without an action ignores its
        // clicks.
        if (m_action)
            m_action();
    });
}

QColor RemoveButtonView::symbolColor() const {
    // The secondary text colour, which reads on light and dark windows alike; the destructive
    // red under the pointer, as in the menus.
    return m_isHovered ? DestructiveStyle::color(palette()) : TextStyle::secondaryColor(palette());
}

QSize RemoveButtonView::sizeHint() const {
    // 16 + 4 makes 20 by 20, which leaves 2 pixels on each side of the centred symbol.
    return {symbolSize + 4, symbolSize + 4};
}

void RemoveButtonView::paintEvent(QPaintEvent*) {
    const QPixmap glyph = SystemSymbol::pixmap(QString::fromLatin1(symbolName), QSize(symbolSize, symbolSize),
                                               symbolColor(), devicePixelRatioF());
    QPainter painter(this);
    painter.drawPixmap((width() - symbolSize) / 2, (height() - symbolSize) / 2, glyph);
}

void RemoveButtonView::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void RemoveButtonView::leaveEvent(QEvent* event) {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void RemoveButtonView::setHovered(bool hovered) {
    if (m_isHovered == hovered)
        return;
    m_isHovered = hovered;
    update();
}

}  // namespace pelko::platform
