// Drawn by hand: QLabel would size itself to the shortened text and never grow back.
#include "platform/widgets/ElidingLabel.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace pelko::platform {

// The fixed vertical policy holds the label at one line's height, while its width may grow or
// shrink with the layout.
ElidingLabel::ElidingLabel(const QString& text, QWidget* parent, Qt::TextElideMode elideMode)
    : QWidget(parent), m_text(text), m_elideMode(elideMode) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setForegroundRole(QPalette::WindowText);
}

// A new text changes the size hints as well as the picture, so the layout is told before the
// repaint is asked for.
void ElidingLabel::setText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

// Limited to the length of the text held at this call: 10 for a text of 4 characters becomes 4.
void ElidingLabel::setKeptEnd(int characters) {
    m_keptEnd = std::clamp(characters, 0, int(m_text.size()));
    updateGeometry();
    update();
}

QString ElidingLabel::displayedText() const {
    const QFontMetrics metrics = fontMetrics();
    const int width = contentsRect().width();
    // Without a kept end, or when the whole text fits, ordinary eliding is enough. Otherwise only
    // the head is shortened: with 150 pixels of room and a kept end of 60, it gets 90.
    if (m_keptEnd <= 0 || metrics.horizontalAdvance(m_text) <= width)
        return metrics.elidedText(m_text, m_elideMode, width);
    const QString kept = m_text.right(m_keptEnd);
    const QString head = m_text.left(m_text.size() - m_keptEnd);
    return metrics.elidedText(head, m_elideMode, std::max(0, width - metrics.horizontalAdvance(kept))) + kept;
}

QSize ElidingLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // Measured from the full text, never the shortened one, so a squeezed label still asks for its
    // full width.
    return {metrics.horizontalAdvance(m_text) + 1, metrics.height()};
}

QSize ElidingLabel::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int ellipsis = metrics.horizontalAdvance(QStringLiteral("…"));
    // A kept end of 60 pixels and an ellipsis of 8 need 69; without a kept end the minimum is
    // three ellipses, 24.
    if (m_keptEnd > 0)
        return {metrics.horizontalAdvance(m_text.right(m_keptEnd)) + ellipsis + 1, metrics.height()};
    return {ellipsis * 3, metrics.height()};
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, displayedText());
}

void ElidingLabel::changeEvent(QEvent* event) {
    // Both hints are measured with the font, so a new one makes them stale.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace pelko::platform
