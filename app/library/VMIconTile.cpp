/*
 * Draws a fixed-size button from stored state: each setter keeps its value and asks for a repaint,
 * and paintEvent() lays down the background, then the content, then the selection ring. A tile
 * holds a symbol or a picture, since setting one clears the other. The symbol's name is also kept
 * as a widget property, which is emptied while a picture shows.
 */
#include "app/library/VMIconTile.h"

#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QPainter>
#include <QPainterPath>

namespace pelko::app {

using platform::TextStyle;

VMIconTile::VMIconTile(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(side, side);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void VMIconTile::setSelectedTile(bool selected) {
    m_selected = selected;
    update();
}

void VMIconTile::setShowsBackground(bool shows) {
    m_showsBackground = shows;
    update();
}

void VMIconTile::showSymbol(const QString& name, const QString& caption) {
    m_symbol = name;
    m_caption = caption;
    // paintEvent() prefers a picture to a symbol, so one left here would hide the new symbol.
    m_picture = QImage();
    setProperty(platform::SystemSymbol::namePropertyName, name);
    update();
}

void VMIconTile::showPicture(const QImage& picture) {
    m_symbol.clear();
    m_caption.clear();
    m_picture = picture;
    setProperty(platform::SystemSymbol::namePropertyName, QString());
    update();
}

void VMIconTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    const QRectF square(0, 0, side, side);
    QPainterPath shape;
    shape.addRoundedRect(square, cornerRadius, cornerRadius);
    const QColor secondary = TextStyle::secondaryColor(palette());
    if (m_showsBackground) {
        QColor fill = secondary;
        fill.setAlphaF(fill.alphaF() * 0.1);
        painter.fillPath(shape, fill);
    }

    if (!m_picture.isNull()) {
        // The clip rounds the picture's corners; restore() lifts it again before the ring is
        // drawn.
        painter.save();
        painter.setClipPath(shape);
        // Scaled until the shorter side fills the tile: 1024 × 512 becomes 160 × 80, drawn from x
        // = -40, and the clip cuts 40 off each side.
        const QSizeF filled = QSizeF(m_picture.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
        painter.drawImage(QRectF(QPointF((side - filled.width()) / 2, (side - filled.height()) / 2), filled),
                          m_picture);
        painter.restore();
    } else if (!m_symbol.isEmpty()) {
        const int symbolSide = m_caption.isEmpty() ? 32 : 24;
        const QPixmap symbol = platform::SystemSymbol::pixmap(m_symbol, QSize(symbolSide, symbolSide),
                                                              secondary, devicePixelRatioF());
        QFont captionFont = TextStyle::font(TextStyle::caption);
        captionFont.setPointSizeF(captionFont.pointSizeF() - 1);
        const int captionHeight = m_caption.isEmpty() ? 0 : QFontMetrics(captionFont).height() + 4;
        // Centres symbol and caption as one block. Alone, the symbol sits at (24, 24); with a
        // caption font 12 high, captionHeight is 16, the symbol sits at (28, 20) and the word
        // starts at 48.
        const QPointF symbolAt((side - symbolSide) / 2.0, (side - symbolSide - captionHeight) / 2.0);
        painter.drawPixmap(symbolAt, symbol);
        if (!m_caption.isEmpty()) {
            painter.setFont(captionFont);
            painter.setPen(secondary);
            painter.drawText(QRectF(0, symbolAt.y() + symbolSide + 4, side, captionHeight - 4),
                             Qt::AlignHCenter | Qt::AlignTop, m_caption);
        }
    }

    if (m_selected) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        // A pen 2 wide reaches 1 to each side of its path, so moving the path in by 1 keeps the
        // whole ring within the tile.
        painter.drawRoundedRect(square.adjusted(1, 1, -1, -1), cornerRadius - 1, cornerRadius - 1);
    }
}

}  // namespace pelko::app
