// Placement happens before the window is first shown; afterwards only real changes are reported.
#include "helper/ui/HelperWindow.h"

#include "helper/ui/FocusableVMView.h"
#include "helper/ui/StatusOverlay.h"
#include "helper/ui/WindowFit.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

namespace pelko::helper {

HelperWindow::HelperWindow(const QString& title, const std::optional<PersistedWindowState>& state,
                           QWidget* parent)
    : QMainWindow(parent), m_vmView(new FocusableVMView), m_statusOverlay(new StatusOverlay) {
    setObjectName("helperWindow");
    setWindowTitle(title);
    setMinimumSize(int(PersistedWindowState::minimumSide), int(PersistedWindowState::minimumSide));

    auto* content = new QWidget;
    content->setObjectName("helperWindowContent");
    auto* layout = new QGridLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_vmView->setObjectName("vmView");
    layout->addWidget(m_vmView, 0, 0);
    layout->addWidget(m_statusOverlay, 0, 0);
    setCentralWidget(content);

    m_state = state;
    m_requestedContentSize = state ? QSize(int(state->width), int(state->height)) : defaultContentSize;
    resize(m_requestedContentSize);
    place(state);
}

QSize HelperWindow::contentSize() const {
    return centralWidget() ? centralWidget()->size() : size();
}

void HelperWindow::fitAroundContent() {
    if (!centralWidget() || !layout())
        return;
    // The layout gives the central widget its place below the bars before the window is shown.
    layout()->invalidate();
    layout()->activate();
    const QSize chrome = size() - centralWidget()->size();
    resize(m_requestedContentSize + chrome);
    layout()->activate();
    place(m_state);
}

HelperWindow::HelperWindow(const QString& title, QWidget* content, QSize contentSize) {
    setObjectName("helperWindow");
    setWindowTitle(title);
    setMinimumSize(int(PersistedWindowState::minimumSide), int(PersistedWindowState::minimumSide));
    setCentralWidget(content);
    resize(contentSize);
    // The sample window keeps the size asked for, which its pictures are taken in, on any screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

bool HelperWindow::keepsStoredOrigin(const QRect& frame, const QList<QRect>& visibleScreenAreas) {
    return WindowFit::areaUnderTitle(frame, visibleScreenAreas, titleStripHeight).has_value();
}

void HelperWindow::place(const std::optional<PersistedWindowState>& state) {
    m_wantedSize = size();
    m_wantedOrigin.reset();
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return;
    m_fitArea = primary->availableGeometry();
    if (state && state->origin) {
        QList<QRect> areas;
        for (const QScreen* screen : QGuiApplication::screens())
            areas << screen->availableGeometry();
        const QPoint origin(int(state->origin->x), int(state->origin->y));
        // A size or place saved on a larger screen, or across one gone since, comes back within
        // the screen that still holds the title bar.
        if (const auto area = WindowFit::areaUnderTitle(
                QRect(origin, m_wantedSize.grownBy(frameMarginsOrAssumed())), areas, titleStripHeight)) {
            m_fitArea = *area;
            m_wantedOrigin = origin;
        }
    }
    m_fitOnceFramed = true;
    setFrame(fittedFrame(frameMarginsOrAssumed()), frameMarginsOrAssumed());
}

QMargins HelperWindow::frameMarginsOrAssumed() const {
    if (const QWindow* handle = windowHandle(); handle && isVisible() && !handle->frameMargins().isNull())
        return handle->frameMargins();
    return assumedFrameMargins;
}

QRect HelperWindow::fittedFrame(const QMargins& margins) const {
    const QSize frame = m_wantedSize.grownBy(margins);
    return m_wantedOrigin ? WindowFit::within(QRect(*m_wantedOrigin, frame), m_fitArea)
                          : WindowFit::centred(frame, m_fitArea);
}

void HelperWindow::setFrame(const QRect& frame, const QMargins& margins) {
    resize(frame.size().shrunkBy(margins));
    // A top-level widget's position is that of its frame's top left corner.
    move(frame.topLeft());
}

void HelperWindow::fitOnceFramed() {
    const QWindow* handle = windowHandle();
    if (!m_fitOnceFramed || !handle || handle->frameMargins().isNull() ||
        (windowState() & (Qt::WindowFullScreen | Qt::WindowMaximized)))
        return;
    m_fitOnceFramed = false;
    // Where the window fits with the size it was fitted to, it stays put; otherwise the frame
    // drawn is a title bar higher or lower than assumed, and the window takes the size it wanted
    // as far as the real frame leaves room for it.
    const QRect frame = fittedFrame(handle->frameMargins());
    if (m_fitArea.contains(frameGeometry()) && frame.size() == frameGeometry().size())
        return;
    setFrame(frame, handle->frameMargins());
}

void HelperWindow::closeEvent(QCloseEvent* event) {
    if (m_delegate && !m_delegate->windowShouldClose()) {
        event->ignore();
        return;
    }
    if (m_delegate)
        m_delegate->windowWillClose();
    event->accept();
}

void HelperWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Some window systems have framed the window by now.
    fitOnceFramed();
    m_reportedPosition = pos();
    m_reportedSize = size();
}

void HelperWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The frame arrives with the window system's word on where the window is.
    if (isVisible())
        fitOnceFramed();
    if (!isVisible() || pos() == m_reportedPosition)
        return;
    m_reportedPosition = pos();
    if (m_delegate)
        m_delegate->windowDidMove();
}

void HelperWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (isVisible())
        fitOnceFramed();
    if (!isVisible() || size() == m_reportedSize)
        return;
    m_reportedSize = size();
    if (m_delegate)
        m_delegate->windowDidResize();
}

void HelperWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !m_delegate)
        return;
    const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowFullScreen;
    const bool is = windowState() & Qt::WindowFullScreen;
    if (!was && is)
        m_delegate->windowWillEnterFullScreen();
    else if (was && !is)
        m_delegate->windowDidExitFullScreen();
}

}  // namespace pelko::helper
