// Placement follows the window: a resize of the window moves the popover with its anchor.
#include "platform/widgets/Popover.h"

#include <QApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace pelko::platform {

Popover::Popover(QWidget* content, PopoverBehavior behavior)
    : m_content(content), m_behavior(behavior), m_layout(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("popover"));
    setAttribute(Qt::WA_StyledBackground, false);
    m_layout->setSpacing(0);
    // The layout puts no size limits on the popover, since place() works out the size and sets it.
    m_layout->setSizeConstraint(QLayout::SetNoConstraint);
    hide();
}

// The content has to leave before the QWidget destructor runs, which deletes whatever children are
// left.
Popover::~Popover() {
    if (m_shown)
        qApp->removeEventFilter(this);
    releaseContent();
}

// Does nothing when the content was destroyed elsewhere, as the QPointer is then null, or is not
// set. Hiding comes before the loss of the parent, which turns the content into a top-level
// widget.
void Popover::releaseContent() {
    if (!m_content)
        return;
    m_layout->removeWidget(m_content);
    m_content->hide();
    m_content->setParent(nullptr);
}

void Popover::showRelativeTo(QWidget* anchor) {
    if (!anchor || !m_content)
        return;
    QWidget* window = anchor->window();
    m_anchor = anchor;
    m_hasArrow = anchor != window;
    // Changing the parent hides a widget, so show() has to come after this.
    if (parentWidget() != window)
        setParent(window);
    m_layout->addWidget(m_content);
    m_content->show();
    // A second call while it is shown only moves it to the new anchor; the event filter is not
    // scheduled again.
    if (!m_shown) {
        m_shown = true;
        // From the next turn of the event loop on: the press that opened it is no press outside it.
        QTimer::singleShot(0, this, [this] {
            if (m_shown)
                qApp->installEventFilter(this);
        });
    }
    // Placed before it is shown, so that it never appears at an old position. The parent, the
    // arrow flag and the content must be set by now, as place() reads them.
    place();
    show();
    raise();
}

// The flag falls first, so a slot of closed() that calls back here returns at once. The content is
// released before the signal, so slots find it without a parent. Deletion is deferred because the
// call can come from this object's own event filter; the popover must therefore live on the heap
// if it is closed this way.
void Popover::closePopover() {
    if (!m_shown)
        return;
    m_shown = false;
    qApp->removeEventFilter(this);
    hide();
    releaseContent();
    emit closed();
    deleteLater();
}

QRect Popover::anchorRectInWindow() const {
    QWidget* window = parentWidget();
    if (!m_anchor || !window)
        return {};
    if (m_anchor == window) {
        int top = 0;
        if (auto* mainWindow = qobject_cast<QMainWindow*>(window); mainWindow && mainWindow->centralWidget())
            top = mainWindow->centralWidget()->geometry().top();
        // With height 0, bottom() is top - 1, so place() starts from exactly `top` and adds the
        // margin.
        return {0, top, window->width(), 0};
    }
    return {m_anchor->mapTo(window, QPoint(0, 0)), m_anchor->size()};
}

void Popover::place() {
    QWidget* window = parentWidget();
    if (!window || !m_content)
        return;
    const QRect anchorRect = anchorRectInWindow();
    const int arrow = m_hasArrow ? arrowHeight : 0;

    // A widget without a layout can hint (-1, -1), which is raised to 0 before the content's own
    // minimum and maximum apply.
    const QSize hint = m_content->sizeHint()
                           .expandedTo(QSize(0, 0))
                           .expandedTo(m_content->minimumSize())
                           .boundedTo(m_content->maximumSize());
    const int width = hint.width();
    const int contentHeight =
        std::clamp(m_content->hasHeightForWidth() ? m_content->heightForWidth(width) : hint.height(),
                   m_content->minimumHeight(), m_content->maximumHeight());
    const int height = contentHeight + arrow;

    // Centred on the anchor, then kept inside the margins. In a window 800 wide, a popover 300
    // wide on an anchor at x 760, 40 wide, would start at 630 and is held at 494. The inner max
    // keeps the upper bound from falling below the lower, which std::clamp requires; a popover too
    // wide for the window starts at the margin.
    const int x = std::clamp(anchorRect.x() + (anchorRect.width() - width) / 2, windowMargin,
                             std::max(windowMargin, window->width() - width - windowMargin));
    int y = anchorRect.bottom() + 1 + (m_hasArrow ? 0 : windowMargin);
    m_flipped = false;
    const bool roomBelow = y + height <= window->height() - windowMargin;
    const int yAbove = anchorRect.top() - height;
    // It flips only if it fits above; with too little room on both sides it stays below. With
    // height 128 in a window 600 high, an anchor from 540 to 570 would need 698 below, so the
    // popover goes to 412.
    if (!roomBelow && m_hasArrow && yAbove >= windowMargin) {
        m_flipped = true;
        y = yAbove;
    }
    // The arrow's strip is kept free on the side facing the anchor, so the content never covers
    // it.
    m_layout->setContentsMargins(0, m_flipped ? 0 : arrow, 0, m_flipped ? arrow : 0);
    // The tip aims at the anchor's centre but stays clear of the rounded corners, at least 8 + 9 =
    // 17 from either side. In the example above the centre is 779 - 494 = 285, held at 283.
    m_arrowX = std::clamp(anchorRect.center().x() - x, cornerRadius + arrowHalfWidth,
                          std::max(cornerRadius + arrowHalfWidth, width - cornerRadius - arrowHalfWidth));
    setGeometry(x, y, width, height);
    update();
}

bool Popover::isOver(const QWidget* widget, const QPointF& globalPosition) {
    return widget && widget->isVisible() &&
           widget->rect().contains(widget->mapFromGlobal(globalPosition).toPoint());
}

bool Popover::containsGlobal(const QPointF& globalPosition) const {
    return isOver(this, globalPosition);
}

void Popover::setTogglingWidgets(const QList<QWidget*>& widgets) {
    m_togglingWidgets.clear();
    // Kept as QPointers, so a widget destroyed later reads as null and isOver() answers false for
    // it.
    for (QWidget* widget : widgets)
        m_togglingWidgets << widget;
}

bool Popover::overTogglingWidget(const QPointF& globalPosition) const {
    return std::any_of(m_togglingWidgets.begin(), m_togglingWidgets.end(),
                       [&](const QPointer<QWidget>& widget) { return isOver(widget, globalPosition); });
}

bool Popover::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The content grew or shrank (a list replaced while open): the popover follows.
    if (event->type() == QEvent::LayoutRequest && m_shown)
        place();
    return handled;
}

// Installed on the application, so it sees events for other objects too. It returns false
// throughout: a press that closes the popover still reaches what was clicked.
bool Popover::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
            // A move of the window needs no new placement, since a child widget moves along with
            // it.
            if (watched == m_anchor || (event->type() == QEvent::Resize && watched == parentWidget()))
                place();
            break;
        case QEvent::MouseButtonPress: {
            // The first delivery of a press goes to the platform window, once per press.
            if (!watched->isWindowType() || m_behavior == PopoverBehavior::applicationDefined)
                break;
            auto* mouse = static_cast<QMouseEvent*>(event);
            const bool ownWindow = window()->windowHandle() == watched;
            if (ownWindow && containsGlobal(mouse->globalPosition()))
                break;
            if (overTogglingWidget(mouse->globalPosition()))
                break;
            // A transient popover closes on a press in any window, a semi-transient one only on a
            // press in its own.
            if (m_behavior == PopoverBehavior::transient || ownWindow)
                closePopover();
            break;
        }
        default:
            break;
    }
    return false;
}

void Popover::mousePressEvent(QMouseEvent* event) {
    // A click on the frame stays on the popover instead of reaching the view beneath it.
    event->accept();
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int arrow = m_hasArrow ? arrowHeight : 0;
    // The body leaves out the arrow's strip and is inset by half the pen's width, so the border is
    // not cut off at the edges.
    const QRectF body =
        QRectF(rect()).adjusted(0.5, m_flipped ? 0.5 : arrow + 0.5, -0.5, m_flipped ? -arrow - 0.5 : -0.5);
    QPainterPath path;
    path.addRoundedRect(body, cornerRadius, cornerRadius);
    if (m_hasArrow) {
        QPainterPath tip;
        // The arrow's base reaches 1 into the body, so that uniting the two leaves no border line
        // between them.
        const qreal baseY = m_flipped ? body.bottom() - 1 : body.top() + 1;
        const qreal tipY = m_flipped ? height() - 0.5 : 0.5;
        tip.moveTo(m_arrowX - arrowHalfWidth, baseY);
        tip.lineTo(m_arrowX, tipY);
        tip.lineTo(m_arrowX + arrowHalfWidth, baseY);
        tip.closeSubpath();
        path = path.united(tip);
    }
    const QColor background = palette().color(QPalette::Window);
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.22);
    painter.setPen(QPen(border, 1));
    painter.setBrush(background);
    painter.drawPath(path.simplified());
}

}  // namespace pelko::platform
