// The spokes fade from the leading one backwards, like the platform's spinning indicator.
#include "helper/ui/ActivitySpinner.h"

#include <QPainter>
#include <QTimerEvent>

namespace pelko::helper {

namespace {
constexpr int spokeCount = 12;
constexpr int stepMilliseconds = 80;
}  // namespace

ActivitySpinner::ActivitySpinner(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ActivitySpinner::startAnimation() {
    // A second start keeps the running timer; starting another would overwrite the first id, and
    // that timer could no longer be stopped.
    if (m_timer == 0)
        m_timer = startTimer(stepMilliseconds);
}

void ActivitySpinner::stopAnimation() {
    if (m_timer != 0) {
        killTimer(m_timer);
        // Zero is what isAnimating() reads as stopped. m_step stays, so the next start goes on
        // from the same spoke.
        m_timer = 0;
    }
}

void ActivitySpinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timer) {
        QWidget::timerEvent(event);
        return;
    }
    // Wraps from 11 to 0; a full turn takes 12 steps of 80 ms, 960 ms.
    m_step = (m_step + 1) % spokeCount;
    update();
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen(Qt::white, side / 12.0, Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < spokeCount; ++i) {
        // How many steps ago spoke i led. Adding spokeCount keeps the remainder from going
        // negative: step 2 and spoke 5 give (2 - 5 + 12) % 12 = 9.
        const int age = (m_step - i + spokeCount) % spokeCount;
        QColor color = Qt::white;
        // Opacity runs from 1.0 at age 0 down to 0.25 at age 11.
        color.setAlphaF(1.0 - 0.75 * age / double(spokeCount - 1));
        pen.setColor(color);
        painter.setPen(pen);
        // Each spoke's angle is absolute, so the rotation is undone after the line; otherwise the
        // angles would add up.
        painter.save();
        painter.rotate(i * 360.0 / spokeCount);
        painter.drawLine(QPointF(0, -side / 4.5), QPointF(0, -side / 2.4));
        painter.restore();
    }
}

}  // namespace pelko::helper
