// Frames come from the machine's display channel on its own thread and are handed to the main
// queue; one request is in flight at a time, and the guest answers it when its screen changes.
#include "platform/display/VirtualMachineView.h"

#include "platform/virt/DisplayShape.h"
#include "platform/virt/GuestKeyMapping.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QWheelEvent>

namespace pelko::platform {

namespace {
// Qt reports wheel turns in eighths of a degree, 120 to a notch; a notch scrolls this far.
constexpr double kPixelsPerNotch = 40;
}  // namespace

VirtualMachineView::VirtualMachineView(QWidget* parent) : QWidget(parent) {
    // Focus comes by click as well as by Tab, and tracking delivers pointer moves with no button
    // held. The opaque attribute stops Qt from clearing the background, so paintEvent has to cover
    // the whole widget.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

VirtualMachineView::~VirtualMachineView() = default;

void VirtualMachineView::setVirtualMachine(std::shared_ptr<VirtualMachine> virtualMachine) {
    // Setting the same machine again keeps the picture and the request in flight.
    if (virtualMachine == m_virtualMachine)
        return;
    m_virtualMachine = std::move(virtualMachine);
    m_capture.reset();
    if (m_virtualMachine)
        m_capture.emplace(m_virtualMachine);
    // Replacing the token expires the weak pointers held by earlier frame requests. Their answers
    // then return before touching the view, which is why m_frameRequested can be cleared here
    // while one is still out.
    m_generation = std::make_shared<int>(0);
    m_frameRequested = false;
    m_displayAsked.reset();
    m_reshaping = false;
    m_reshapeTaken = false;
    // Moving the number on makes the view ignore a display answer that the previous machine has
    // yet to give.
    ++m_reshapeRequest;
    m_screen = QImage();
    updateRefresh();
    update();
}

QSize VirtualMachineView::sizeHint() const {
    return m_screen.isNull() ? QSize(1024, 640) : m_screen.size();
}

bool VirtualMachineView::event(QEvent* event) {
    // Accepting the override keeps the application's shortcuts from taking the key, which then
    // arrives here as an ordinary key press for the guest.
    if (event->type() == QEvent::ShortcutOverride && m_capturesSystemKeys && m_virtualMachine) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool VirtualMachineView::focusNextPrevChild(bool) {
    // Tab belongs to the guest.
    return false;
}

QRect VirtualMachineView::screenRect() const {
    if (m_screen.isNull())
        return {};
    // During a reshape the picture is placed as if it already had the shape asked for, so it is
    // stretched for a moment instead of showing bands.
    const bool reshaping = m_reshaping && m_automaticallyReconfiguresDisplay;
    return DisplayShape::placement(
        reshaping ? DisplayShape::following(m_screen.size(), size()) : m_screen.size(), size());
}

std::optional<QPointF> VirtualMachineView::guestPoint(const QPointF& position) const {
    const QRect target = screenRect();
    if (target.isEmpty() || !QRectF(target).contains(position))
        return std::nullopt;
    // Undoes the placement and the scaling. With the picture drawn 800 wide from x = 100 and a
    // guest screen 1600 wide, view x = 300 becomes (300 - 100) * 1600 / 800 = 400.
    return QPointF((position.x() - target.x()) * m_screen.width() / target.width(),
                   (position.y() - target.y()) * m_screen.height() / target.height());
}

void VirtualMachineView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The black fill shows wherever the picture does not reach, and everywhere before the first
    // frame.
    painter.fillRect(rect(), Qt::black);
    if (!m_screen.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(screenRect(), m_screen);
    }
}

void VirtualMachineView::sendKey(QKeyEvent* event, bool down) {
    if (!m_virtualMachine) {
        event->ignore();
        return;
    }
    if (const auto key = GuestKeyMapping::keyEvent(event->key(), event->modifiers(), event->text(), down))
        m_virtualMachine->sendGuestKey(*key);
    // Accepted even when the key has no mapping, so that it does not travel on to a parent widget.
    event->accept();
}

void VirtualMachineView::keyPressEvent(QKeyEvent* event) {
    sendKey(event, true);
}

void VirtualMachineView::keyReleaseEvent(QKeyEvent* event) {
    sendKey(event, false);
}

// Shared by press, release and move. Nothing is sent without a machine, or when the position lies
// outside the drawn screen.
void VirtualMachineView::sendPointer(GuestPointerEvent::Action action, const QPointF& position,
                                     Qt::MouseButton button) {
    const auto point = guestPoint(position);
    if (!m_virtualMachine || !point)
        return;
    GuestPointerEvent event;
    event.action = action;
    event.x = point->x();
    event.y = point->y();
    event.button =
        button == Qt::RightButton ? GuestPointerEvent::Button::right : GuestPointerEvent::Button::left;
    m_virtualMachine->sendGuestPointer(event);
}

void VirtualMachineView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        sendPointer(GuestPointerEvent::Action::down, event->position(), event->button());
    event->accept();
}

void VirtualMachineView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton || event->button() == Qt::RightButton)
        sendPointer(GuestPointerEvent::Action::up, event->position(), event->button());
    event->accept();
}

void VirtualMachineView::mouseMoveEvent(QMouseEvent* event) {
    // A move has no button of its own; the left one merely fills the parameter.
    sendPointer(GuestPointerEvent::Action::move, event->position(), Qt::LeftButton);
    event->accept();
}

void VirtualMachineView::wheelEvent(QWheelEvent* event) {
    const auto point = guestPoint(event->position());
    if (!m_virtualMachine || !point)
        return;
    GuestPointerEvent scroll;
    scroll.action = GuestPointerEvent::Action::scroll;
    scroll.x = point->x();
    scroll.y = point->y();
    // Turning the wheel away from the user scrolls up: a negative distance in screen terms.
    const QPointF distance = !event->pixelDelta().isNull()
                                 ? QPointF(event->pixelDelta())
                                 : QPointF(event->angleDelta()) / 120.0 * kPixelsPerNotch;
    // A pixel distance is used as it is when the device gives one. Otherwise one notch of 120
    // becomes 120 / 120 * 40 = 40 pixels, sent as -40.
    scroll.deltaX = -distance.x();
    scroll.deltaY = -distance.y();
    m_virtualMachine->sendGuestPointer(scroll);
    event->accept();
}

void VirtualMachineView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateRefresh();
}

void VirtualMachineView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateRefresh();
}

// Starts or stops the refresh after a change of machine or visibility. Hiding only has to stop the
// timer: a request in flight still delivers its picture, and requestFrame then declines to ask
// again.
void VirtualMachineView::updateRefresh() {
    if (m_virtualMachine && isVisible()) {
        requestFrame();
    } else if (m_retryTimer) {
        killTimer(m_retryTimer);
        m_retryTimer = 0;
    }
}

void VirtualMachineView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!m_automaticallyReconfiguresDisplay)
        return;
    // Set at once, so that repaints during the drag already use the new shape. The raised number
    // overtakes any answer still on its way, and restarting the timer puts off the request until
    // the size holds still.
    m_reshaping = true;
    m_reshapeTaken = false;
    ++m_reshapeRequest;
    if (m_resizeSettleTimer)
        killTimer(m_resizeSettleTimer);
    m_resizeSettleTimer = startTimer(resizeSettleMilliseconds);
}

// Called with true when the settle timer fires and with false when a changed picture arrives.
void VirtualMachineView::followWithDisplay(bool resizeSettled) {
    if (!m_automaticallyReconfiguresDisplay || !m_virtualMachine || m_screen.isNull())
        return;
    const QSize wanted = DisplayShape::following(m_screen.size(), size());
    if (wanted == m_screen.size()) {
        // The screen has the wanted shape, so the remembered request is dropped and a later
        // mismatch can ask again.
        m_displayAsked.reset();
        endReshape();
        return;
    }
    const std::pair ask{m_screen.size(), wanted};
    // The same screen size and the same wish were already put to the guest, so another changed
    // picture alone does not repeat the request.
    if (!resizeSettled && m_displayAsked == ask)
        return;
    m_displayAsked = ask;
    m_reshaping = true;
    m_reshapeTaken = false;
    const int request = ++m_reshapeRequest;
    QPointer<VirtualMachineView> view(this);
    // The answer is passed to the main queue before the view is touched, as widgets belong to that
    // thread. The guarded pointer turns null if the view is destroyed first.
    m_virtualMachine->reconfigureDisplay(wanted, [view, request](Result<void> result) {
        DispatchQueue::main().async([view, request, taken = result.ok()] {
            if (!view || request != view->m_reshapeRequest)
                return;
            // Acceptance does not end the reshape yet, because the picture on show still has the
            // old size. It ends when a picture requested from now on arrives; a refusal ends it at
            // once.
            if (taken)
                view->m_reshapeTaken = true;
            else
                view->endReshape();
        });
    });
}

void VirtualMachineView::endReshape() {
    m_reshapeTaken = false;
    if (!m_reshaping)
        return;
    m_reshaping = false;
    update();
}

void VirtualMachineView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_resizeSettleTimer) {
        // Qt timers repeat, so each is killed when it fires, and its id goes back to 0, which
        // stands for no timer.
        killTimer(m_resizeSettleTimer);
        m_resizeSettleTimer = 0;
        followWithDisplay(true);
        return;
    }
    if (event->timerId() != m_retryTimer) {
        QWidget::timerEvent(event);
        return;
    }
    killTimer(m_retryTimer);
    m_retryTimer = 0;
    requestFrame();
}

void VirtualMachineView::retryLater() {
    // A timer already running is kept, so repeated calls neither add timers nor push the retry
    // back.
    if (!m_retryTimer)
        m_retryTimer = startTimer(refreshIntervalMilliseconds);
}

void VirtualMachineView::requestFrame() {
    // m_frameRequested keeps a single request in flight, however many callers ask. Leaving while
    // hidden is harmless, since showEvent starts the cycle again.
    if (!m_virtualMachine || !isVisible() || m_frameRequested)
        return;
    if (m_virtualMachine->state() != VirtualMachine::State::running) {
        // Nothing announces here that the machine has started, so its state is polled by timer.
        retryLater();
        return;
    }
    m_frameRequested = true;
    QPointer<VirtualMachineView> view(this);
    // A picture asked for after the guest took the display last requested shows its answer.
    const std::optional<int> answersReshape =
        m_reshapeTaken ? std::optional<int>(m_reshapeRequest) : std::nullopt;
    // Once a picture is shown, the next request is answered when the screen changes.
    m_capture->capture(
        [view, generation = std::weak_ptr<int>(m_generation), answersReshape](Result<QImage> result) {
            DispatchQueue::main().async([view, generation, answersReshape, result = std::move(result)] {
                // A view gone, or showing another machine since, has no use for the frame.
                if (!view || generation.expired())
                    return;
                // Cleared before anything below asks again, as requestFrame would otherwise return
                // at once.
                view->m_frameRequested = false;
                if (!result.ok()) {
                    // A failed read waits for the timer; asking again immediately could spin as
                    // long as the failure lasts.
                    view->retryLater();
                    return;
                }
                // An unchanged screen comes back as the very picture shown: nothing to repaint.
                if (result.value().cacheKey() != view->m_screen.cacheKey()) {
                    view->m_screen = result.value();
                    view->update();
                    emit view->guestScreenChanged();
                    // While a resize settles, its end asks.
                    if (!view->m_resizeSettleTimer)
                        view->followWithDisplay(false);
                }
                // An empty value equals no number, so a picture requested before the guest
                // accepted ends nothing. If it was requested under number 4 and a resize has since
                // made it 5, the reshape also goes on.
                if (answersReshape == view->m_reshapeRequest)
                    view->endReshape();
                // Asks for the next picture straight away; the wait passed to capture paces the
                // loop while the screen is still.
                view->requestFrame();
            });
        },
        m_screen.isNull() ? std::chrono::milliseconds(0) : changeWait);
}

}  // namespace pelko::platform
