// Drawn rather than composed of child widgets, so the drag never lands on a label of its own.
#include "helper/ui/DropZoneOverlayView.h"

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

namespace pelko::helper {

DropZoneOverlayView::DropZoneOverlayView(QWidget* parent) : QWidget(parent) {
    // Mouse events pass through to the view beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DropZoneOverlayView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(event->rect(), QColor(0, 0, 0, 128));

    QPen framePen(QColor(255, 255, 255, 204), 3);
    // Dash lengths count in pen widths, so dividing by the width of 3 gives dashes of 8 and gaps
    // of 4 pixels; a new width needs new divisors.
    framePen.setDashPattern({8.0 / 3, 4.0 / 3});
    painter.setPen(framePen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(20, 20, -20, -20), 16, 16);

    const QPointF center = QRectF(rect()).center();
    const QIcon symbol = style()->standardIcon(QStyle::SP_ArrowDown);
    if (!symbol.isNull()) {
        painter.setOpacity(0.9);
        // The symbol ends 10 above the centre, while the text's lower edge lies about 30 below it.
        symbol.paint(&painter, QRect(int(center.x() - 32), int(center.y() - 74), 64, 64));
        painter.setOpacity(1.0);
    }

    QFont font = painter.font();
    font.setPixelSize(18);
    font.setWeight(QFont::Medium);
    // Has to come before the measuring, since fontMetrics() describes the painter's current font.
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, 230));
    const QRectF textRect = painter.fontMetrics().boundingRect(dropText);
    painter.drawText(QRectF(center.x() - textRect.width() / 2, center.y() + 30 - textRect.height(),
                            textRect.width() + 1, textRect.height() + 1),
                     Qt::AlignCenter, dropText);
}

}  // namespace pelko::helper
