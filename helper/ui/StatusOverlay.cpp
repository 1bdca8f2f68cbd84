// Layout: one centred column (spinner, message, button) kept 40 points from the sides.
#include "helper/ui/StatusOverlay.h"

#include "helper/ui/ActivitySpinner.h"
#include "helper/ui/FadeDurations.h"
#include "platform/widgets/WidgetFade.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::helper {

StatusOverlay::StatusOverlay(QWidget* parent)
    : QWidget(parent),
      m_spinner(new ActivitySpinner),
      m_messageLabel(new QLabel),
      m_dismissButton(new QPushButton(QStringLiteral("OK"))) {
    setObjectName("statusOverlay");
    m_spinner->setObjectName("statusOverlaySpinner");
    m_messageLabel->setObjectName("statusOverlayMessage");
    m_dismissButton->setObjectName("statusOverlayDismiss");

    QFont font = m_messageLabel->font();
    font.setPixelSize(18);
    font.setWeight(QFont::Medium);
    m_messageLabel->setFont(font);
    QPalette palette = m_messageLabel->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_messageLabel->setPalette(palette);
    m_messageLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setMaximumWidth(400);

    m_dismissButton->hide();
    connect(m_dismissButton, &QPushButton::clicked, this, &StatusOverlay::dismissTapped);

    auto* container = new QWidget;
    auto* column = new QVBoxLayout(container);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(m_spinner, 0, Qt::AlignHCenter);
    column->addWidget(m_messageLabel, 0, Qt::AlignHCenter);
    column->addWidget(m_dismissButton, 0, Qt::AlignHCenter);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 0, 40, 0);
    outer->addStretch();
    outer->addWidget(container, 0, Qt::AlignHCenter);
    outer->addStretch();

    // Qualified because the class's own hide() would run a fade, while the overlay has to start
    // out hidden at once.
    QWidget::hide();
}

void StatusOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // An alpha of 178 out of 255 is about 70% black, so what lies beneath stays dimly visible.
    painter.fillRect(rect(), QColor(0, 0, 0, 178));
}

void StatusOverlay::setCurrentState(OverlayState state) {
    // Stored before the switch, since the info and error cases read the message back from
    // m_currentState; the parameter has been moved from by then.
    m_currentState = std::move(state);
    switch (m_currentState.kind()) {
        case OverlayState::Kind::hidden:
            hide();
            break;
        case OverlayState::Kind::starting:
            show(QStringLiteral("Starting..."), true, false);
            break;
        case OverlayState::Kind::suspending:
            show(QStringLiteral("Suspending..."), true, false);
            break;
        case OverlayState::Kind::info:
        case OverlayState::Kind::error:
            show(m_currentState.message(), false, true);
            break;
    }
}

// Text, spinner and button are all set on each call, so nothing is left over from the previous
// state. The overlay then fades in from fully transparent, even if it was already visible.
void StatusOverlay::show(const QString& message, bool showSpinner, bool showDismiss) {
    m_messageLabel->setText(message);
    if (showSpinner) {
        m_spinner->show();
        m_spinner->startAnimation();
    } else {
        m_spinner->stopAnimation();
        m_spinner->hide();
    }
    m_dismissButton->setVisible(showDismiss);
    // Made transparent before it is shown, or it could flash at full opacity before the fade
    // starts.
    platform::WidgetFade::setOpacity(this, 0.0);
    QWidget::show();
    raise();
    platform::WidgetFade::animate(this, 1.0, overlayFadeDuration);
}

// Fades out first, so isHidden() stays false until the animation's completion callback hides the
// widget. The spinner keeps turning during the fade and stops after it.
void StatusOverlay::hide() {
    QPointer<StatusOverlay> overlay = this;
    platform::WidgetFade::animate(this, 0.0, overlayFadeDuration, [overlay] {
        // The overlay may have been destroyed before the fade ended.
        if (!overlay)
            return;
        overlay->QWidget::hide();
        overlay->m_spinner->stopAnimation();
    });
}

// m_currentState is left alone, so currentState() still reports the info or error after the
// overlay has gone.
void StatusOverlay::dismissTapped() {
    hide();
}

}  // namespace pelko::helper
