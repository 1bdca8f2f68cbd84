/*
 * Shows a folder symbol and name that light up under the pointer, and emits clicked for a left
 * click. Entering and leaving go through setHighlighted, which recolours the icon and the title
 * and asks for a repaint. paintEvent then draws the band from the same m_highlighted flag, so text
 * and background change together.
 */
#include "helper/ui/SharedFolderMenuRow.h"

#include "platform/widgets/SystemSymbol.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace pelko::helper {

SharedFolderMenuRow::SharedFolderMenuRow(const QString& title, const QString& path, QWidget* parent)
    : QWidget(parent), m_icon(new QLabel), m_title(new QLabel(title)) {
    setObjectName("sharedFolderRow");
    setMinimumWidth(220);
    setMouseTracking(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 4, 10, 4);
    layout->setSpacing(6);
    m_icon->setObjectName("sharedFolderRow.icon");
    m_icon->setFixedSize(iconSize);
    m_icon->setAlignment(Qt::AlignCenter);
    // A folder's name is the user's text, never markup.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setToolTip(path.toHtmlEscaped());
    m_title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(m_icon);
    layout->addWidget(m_title);
    // Gives the icon its first image and the title its first colour; until this call neither is
    // set.
    setHighlighted(false);
}

// Colours are read from the palette at each call, so a changed palette shows from the next call
// on. The title's colour is written as text, for example "color: #000000;" for black.
void SharedFolderMenuRow::setHighlighted(bool highlighted) {
    m_highlighted = highlighted;
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const QString text = palette().color(QPalette::WindowText).name();
    platform::SystemSymbol::show(m_icon, QStringLiteral("folder.fill"), QStringLiteral("Folder"), iconSize,
                                 highlighted ? QColor(Qt::white) : secondary);
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(highlighted ? QStringLiteral("white") : text));
    update();
}

void SharedFolderMenuRow::enterEvent(QEnterEvent*) {
    setHighlighted(true);
}

void SharedFolderMenuRow::leaveEvent(QEvent*) {
    setHighlighted(false);
}

void SharedFolderMenuRow::mouseReleaseEvent(QMouseEvent* event) {
    // Qt keeps sending the mouse to the widget that was pressed, so a release can arrive from
    // outside the row; dragging off it cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void SharedFolderMenuRow::paintEvent(QPaintEvent*) {
    if (!m_highlighted)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The band is inset by 4 at the left and right: a row 220 wide is filled from x = 4 to x =
    // 216.
    path.addRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 4, 4);
    painter.fillPath(path, palette().color(QPalette::Highlight));
}

}  // namespace pelko::helper
