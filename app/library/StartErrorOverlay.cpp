/*
 * Builds a translucent dark panel with a warning symbol, a fixed title, a message and a dismiss
 * button, stacked in one column. The constructor makes the widgets and keeps only the message
 * label, which setMessage() fills and message() reads back. The panel neither hides nor clears
 * itself: a click on the button just emits dismissed(), and whoever listens decides what follows.
 */
#include "app/library/StartErrorOverlay.h"

#include "platform/widgets/SystemSymbol.h"
#include "platform/widgets/TextStyle.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelko::app {

StartErrorOverlay::StartErrorOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("vmStartError"));
    setAccessibleName(QStringLiteral("Failed to Start VM"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(0, 16, 0, 16);
    // The column's only stretch takes the spare height, which pushes the widgets added after it
    // down.
    layout->addStretch(1);

    auto* symbol = new QLabel(this);
    platform::SystemSymbol::show(symbol, QStringLiteral("exclamationmark.triangle.fill"),
                                 QStringLiteral("Warning"), QSize(48, 48), QColor(0xff, 0xd6, 0x0a));
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* title = new QLabel(QStringLiteral("Failed to Start VM"), this);
    title->setObjectName(QStringLiteral("vmStartError.title"));
    title->setAccessibleName(QStringLiteral("Failed to Start VM"));
    QFont titleFont = platform::TextStyle::font(platform::TextStyle::title3);
    // Scales the style's size by 17/15, so 15 points become 17. This needs a font sized in points,
    // as pointSizeF() gives -1 for one sized in pixels.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 17.0 / 15.0);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setStyleSheet(QStringLiteral("color: white;"));
    layout->addWidget(title, 0, Qt::AlignHCenter);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("vmStartError.message"));
    m_message->setAccessibleName(QStringLiteral("vmStartError.message"));
    // Markup in a failure's sentence is shown as typed instead of being interpreted.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignHCenter);
    m_message->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 204);"));
    m_message->setContentsMargins(40, 0, 40, 0);
    layout->addWidget(m_message);

    auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), this);
    dismiss->setObjectName(QStringLiteral("vmStartError.dismissButton"));
    dismiss->setStyleSheet(
        QStringLiteral("QPushButton { color: white; border: 1px solid rgba(255,255,255,150);"
                       " border-radius: 5px; padding: 4px 14px; background: rgba(255,255,255,30); }"
                       "QPushButton:pressed { background: rgba(255,255,255,70); }"));
    connect(dismiss, &QPushButton::clicked, this, &StartErrorOverlay::dismissed);
    layout->addWidget(dismiss, 0, Qt::AlignHCenter);
    // The notice sits at the bottom of the list area, like everything layered over the list.
}

void StartErrorOverlay::setMessage(const QString& message) {
    m_message->setText(message);
    // Kept equal to the visible text, so assistive tools get the new sentence too.
    m_message->setAccessibleDescription(message);
}

QString StartErrorOverlay::message() const {
    return m_message->text();
}

void StartErrorOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Children paint after their parent, so the labels and the button are drawn over this layer of
    // 204/255, or 80 %, black.
    painter.fillRect(rect(), QColor(0, 0, 0, 204));
}

}  // namespace pelko::app
