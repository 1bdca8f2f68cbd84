#include "platform/widgets/WindowPlacement.h"

#include "platform/widgets/WindowFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace pelko::platform {

namespace {

struct Fit {
    QRect area;
    // Nothing: centred in the area.
    std::optional<QPoint> origin;
};

// A place asked for is kept when the title bar there is on a screen, and the frame comes back
// within that screen; otherwise the frame is centred in the first area.
Fit fitFor(QSize frame, std::optional<QPoint> origin, const QList<QRect>& areas) {
    if (origin)
        if (const auto area =
                WindowFit::areaUnderTitle(QRect(*origin, frame), areas, WindowPlacement::titleStripHeight))
            return {*area, origin};
    return {areas.value(0), std::nullopt};
}

QRect fittedFrame(QSize frame, const Fit& fit) {
    return fit.origin ? WindowFit::within(QRect(*fit.origin, frame), fit.area)
                      : WindowFit::centred(frame, fit.area);
}

}  // namespace

WindowPlacement::WindowPlacement(QWidget* window) : QObject(window), m_window(window) {
    window->installEventFilter(this);
}

QRect WindowPlacement::frameFor(QSize size, std::optional<QPoint> origin, const QList<QRect>& areas) {
    const QSize frame = size.grownBy(assumedFrameMargins);
    if (areas.isEmpty())
        return {origin.value_or(QPoint()), frame};
    return pelko::platform::fittedFrame(frame, fitFor(frame, origin, areas));
}

void WindowPlacement::place(std::optional<QPoint> origin, const QScreen* screen) {
    place(m_window->size(), origin, screen);
}

void WindowPlacement::place(QSize size, std::optional<QPoint> origin, const QScreen* screen) {
    m_wantedSize = size;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The screen to centre on comes first; a place asked for may be on any of them.
    QList<QRect> areas{screen->availableGeometry()};
    for (const QScreen* other : QGuiApplication::screens())
        areas << other->availableGeometry();
    const Fit fit = fitFor(m_wantedSize.grownBy(frameMarginsOrAssumed()), origin, areas);
    m_fitArea = fit.area;
    m_wantedOrigin = fit.origin;
    m_fitOnceFramed = true;
    setFrame(fittedFrame(frameMarginsOrAssumed()), frameMarginsOrAssumed());
}

void WindowPlacement::placeOver(const QRect& over, const QScreen* screen) {
    const QSize frame = m_window->size().grownBy(frameMarginsOrAssumed());
    place(QPoint(over.x() + (over.width() - frame.width()) / 2, over.y() + (over.height() - frame.height()) / 2),
          screen);
}

QMargins WindowPlacement::frameMarginsOrAssumed() const {
    if (const QWindow* handle = m_window->windowHandle();
        handle && m_window->isVisible() && !handle->frameMargins().isNull())
        return handle->frameMargins();
    return assumedFrameMargins;
}

QRect WindowPlacement::fittedFrame(const QMargins& margins) const {
    return pelko::platform::fittedFrame(m_wantedSize.grownBy(margins), Fit{m_fitArea, m_wantedOrigin});
}

void WindowPlacement::setFrame(const QRect& frame, const QMargins& margins) {
    m_window->resize(frame.size().shrunkBy(margins));
    // A top-level widget's position is that of its frame's top left corner.
    m_window->move(frame.topLeft());
}

void WindowPlacement::fitOnceFramed() {
    const QWindow* handle = m_window->windowHandle();
    if (!m_fitOnceFramed || !handle || handle->frameMargins().isNull() ||
        (m_window->windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized)))
        return;
    m_fitOnceFramed = false;
    // A window its owner made larger since it was placed (a sheet that grows with its content)
    // wants that size. Only larger: the size a shown window reports may be one it had before it
    // was placed, until the window system has taken the new one.
    m_wantedSize = m_wantedSize.expandedTo(m_window->size());
    // Where the window fits with the size it was fitted to, it stays put; otherwise the frame
    // drawn is a title bar higher or lower than assumed, and the window takes the size it wanted
    // as far as the real frame leaves room for it.
    const QRect frame = fittedFrame(handle->frameMargins());
    if (m_fitArea.contains(m_window->frameGeometry()) && frame.size() == m_window->frameGeometry().size())
        return;
    setFrame(frame, handle->frameMargins());
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
    // The frame arrives with the window system's word on where the window is; some window
    // systems have framed it by the time it is shown.
    if (watched == m_window && m_window->isVisible() &&
        (event->type() == QEvent::Show || event->type() == QEvent::Move || event->type() == QEvent::Resize))
        fitOnceFramed();
    return QObject::eventFilter(watched, event);
}

}  // namespace pelko::platform
