// Placement happens before the window is first shown; afterwards only real changes are reported.
#include "helper/ui/HelperWindow.h"

#include "helper/ui/FocusableVMView.h"
#include "helper/ui/StatusOverlay.h"
#include "platform/widgets/WindowFit.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWindowStateChangeEvent>

namespace pelko::helper {

// The VM view and the overlay start without a parent; adding them to the content widget's layout
// hands both to that widget, which the window then owns as its central widget.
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
    // Sharing cell 0,0 gives both widgets the whole area; the one added later is stacked above, so
    // the overlay must come second.
    layout->addWidget(m_statusOverlay, 0, 0);
    setCentralWidget(content);

    m_state = state;
    // Kept as asked for, not as granted: a saved 1440 by 900 stays so here even when placing cuts
    // the window down, and fitAroundContent() starts from it again.
    m_requestedContentSize = state ? QSize(int(state->width), int(state->height)) : defaultContentSize;
    // place() passes on just an origin, so the size has to be on the window before it runs.
    resize(m_requestedContentSize);
    place(state);
}

QSize HelperWindow::contentSize() const {
    return centralWidget() ? centralWidget()->size() : size();
}

// Works from m_requestedContentSize, which the constructor taking a saved state sets. If the bars
// take 60 pixels of height, a request of 1024 by 768 becomes a window of 1024 by 828 before
// placing. Since the bars are measured anew and added to the request, a second call does not add
// them twice.
void HelperWindow::fitAroundContent() {
    if (!centralWidget() || !layout())
        return;
    // The layout gives the central widget its place below the bars before the window is shown.
    layout()->invalidate();
    // activate() skips a layout that counts as up to date, hence the invalidate() before it.
    // Without this pass the central widget could still have its old size, and the difference below
    // would be wrong.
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
        // In an area of 1920 by 1040 at 0,0, a window of 1000 by 600 goes to 459,219, as QRect
        // puts the centre at 959,519.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

bool HelperWindow::keepsStoredOrigin(const QRect& frame, const QList<QRect>& visibleScreenAreas) {
    return platform::WindowFit::areaUnderTitle(frame, visibleScreenAreas,
                                               platform::WindowPlacement::titleStripHeight)
        .has_value();
}

// A missing state and a state without an origin are passed on alike, as no origin.
void HelperWindow::place(const std::optional<PersistedWindowState>& state) {
    // A size or place saved on a larger screen, or across one gone since, comes back within the
    // screen that still holds the title bar.
    m_placement->place(state && state->origin
                           ? std::optional<QPoint>(QPoint(int(state->origin->x), int(state->origin->y)))
                           : std::nullopt);
}

// The delegate may refuse first and hears of the end only after agreeing; without a delegate the
// window just closes.
void HelperWindow::closeEvent(QCloseEvent* event) {
    if (m_delegate && !m_delegate->windowShouldClose()) {
        // An ignored close event leaves the window open and makes close() return false.
        event->ignore();
        return;
    }
    if (m_delegate)
        m_delegate->windowWillClose();
    event->accept();
}

void HelperWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    m_reportedPosition = pos();
    m_reportedSize = size();
}

void HelperWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (!isVisible() || pos() == m_reportedPosition)
        return;
    // Stored before the call and even without a delegate, so one set later is not told of an old
    // move.
    m_reportedPosition = pos();
    if (m_delegate)
        m_delegate->windowDidMove();
}

void HelperWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (!isVisible() || size() == m_reportedSize)
        return;
    m_reportedSize = size();
    if (m_delegate)
        m_delegate->windowDidResize();
}

void HelperWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The type is checked before the cast below, which is valid for this event type alone.
    if (event->type() != QEvent::WindowStateChange || !m_delegate)
        return;
    // Only a flip of the full-screen bit counts, so maximising or minimising reports nothing.
    // windowState() already holds the new state when either call goes out.
    const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowFullScreen;
    const bool is = windowState() & Qt::WindowFullScreen;
    if (!was && is)
        m_delegate->windowWillEnterFullScreen();
    else if (was && !is)
        m_delegate->windowDidExitFullScreen();
}

}  // namespace pelko::helper
