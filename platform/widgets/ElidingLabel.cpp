// Drawn by hand: QLabel would size itself to the shortened text and never grow back.
#include "platform/widgets/ElidingLabel.h"

#include <QEvent>
#include <QPainter>

namespace pelko::platform {

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent, Qt::TextElideMode elideMode)
    : QWidget(parent), m_text(text), m_elideMode(elideMode) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setForegroundRole(QPalette::WindowText);
}

void ElidingLabel::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

QString ElidingLabel::displayedText() const {
    return fontMetrics().elidedText(m_text, m_elideMode, contentsRect().width());
}

QSize ElidingLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(m_text) + 1, metrics.height()};
}

QSize ElidingLabel::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(QStringLiteral("…")) * 3, metrics.height()};
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, displayedText());
}

void ElidingLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace pelko::platform
