#pragma once
// The VM window: titled with the VM's name, at least 512 by 512, opened at its saved size and
// place (centred when there is none or the place is on no screen any more) and within the
// available area of the screen it opens on, holding the VM display with the status overlay above
// it. Close requests, geometry and full-screen changes go
// to its HelperWindowDelegate.

#include "helper/ui/HelperWindowDelegate.h"
#include "helper/ui/PersistedWindowState.h"
#include "platform/widgets/WindowPlacement.h"

#include <QList>
#include <QMargins>
#include <QMainWindow>
#include <QRect>

#include <optional>

namespace pelko::helper {

class FocusableVMView;
class StatusOverlay;

class HelperWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr QSize defaultContentSize{1024, 768};
    static constexpr QMargins assumedFrameMargins = platform::WindowPlacement::assumedFrameMargins;
    // The desktop's full-screen toggle; it stays the window's while the VM captures the keys.
    static constexpr QKeyCombination fullScreenKey{Qt::Key_F11};

    HelperWindow(const QString& title, const std::optional<PersistedWindowState>& state,
                 QWidget* parent = nullptr);
    // The window without a VM: the given content (the mock window), no VM view, no overlay, in
    // the given size, centred.
    HelperWindow(const QString& title, QWidget* content, QSize contentSize);

    FocusableVMView* vmView() const { return m_vmView; }
    // The size of the area below the menu bar and the toolbar, which the VM view fills.
    QSize contentSize() const;
    // Grows the window around the content size it was made with, once the menu bar and the
    // toolbar are in place, and places it again.
    void fitAroundContent();
    StatusOverlay* statusOverlay() const { return m_statusOverlay; }

    // Not owned; the owner clears it before it goes away.
    void setWindowDelegate(HelperWindowDelegate* delegate) { m_delegate = delegate; }

    // Whether a frame at its stored place is still reachable: the strip along its top meets
    // the visible area of one of the screens.
    static bool keepsStoredOrigin(const QRect& frame, const QList<QRect>& visibleScreenAreas);

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void place(const std::optional<PersistedWindowState>& state);

    std::optional<PersistedWindowState> m_state;
    QSize m_requestedContentSize;
    platform::WindowPlacement* m_placement = new platform::WindowPlacement(this);
    FocusableVMView* m_vmView = nullptr;
    StatusOverlay* m_statusOverlay = nullptr;
    HelperWindowDelegate* m_delegate = nullptr;
    // What the delegate last heard of, so that the window system confirming a place or size
    // after showing the window is not taken for a change.
    QPoint m_reportedPosition;
    QSize m_reportedSize;
};

}  // namespace pelko::helper
