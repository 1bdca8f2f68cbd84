#pragma once
// The display of a machine: shows the guest's screen, scaled to fit and refreshed while the view
// is visible and the machine runs, and passes keyboard and pointer input to the guest. Main
// thread only, like every widget.

#include "platform/display/GuestScreenCapture.h"
#include "platform/virt/VirtualMachine.h"

#include <QImage>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace pelko::platform {

class VirtualMachineView : public QWidget {
    Q_OBJECT

public:
    // How often a visible view looks for a running guest whose screen it cannot get.
    static constexpr int refreshIntervalMilliseconds = 100;
    // How long a request for the screen waits for a change: the guest answers at once when its
    // screen changes, so an idle one costs a request this often.
    static constexpr std::chrono::milliseconds changeWait{2000};
    // How long the view's size holds still before the display follows it: a live resize asks once.
    static constexpr int resizeSettleMilliseconds = 150;

    explicit VirtualMachineView(QWidget* parent = nullptr);
    ~VirtualMachineView() override;

    // The machine shown; nullptr shows nothing. The view keeps it alive while it shows it.
    const std::shared_ptr<VirtualMachine>& virtualMachine() const { return m_virtualMachine; }
    void setVirtualMachine(std::shared_ptr<VirtualMachine> virtualMachine);

    // When set (the default), shortcuts of this application and the focus-changing keys go to
    // the guest while the view has the keyboard focus; otherwise the application's shortcuts
    // win and only the other keys reach the guest.
    bool capturesSystemKeys() const { return m_capturesSystemKeys; }
    void setCapturesSystemKeys(bool captures) { m_capturesSystemKeys = captures; }

    // Whether the guest's display follows the view's shape, so the screen fills the view
    // without bands: the display keeps its width in pixels and takes the view's proportions
    // (within DisplayShape's bounds) once a resize has settled. The view scales it either way;
    // from a resize until the guest's answer shows, it draws the last picture in the shape
    // asked for, so that no band shows while the display catches up.
    bool automaticallyReconfiguresDisplay() const { return m_automaticallyReconfiguresDisplay; }
    void setAutomaticallyReconfiguresDisplay(bool reconfigures) {
        m_automaticallyReconfiguresDisplay = reconfigures;
    }

    // The guest's screen as last received; null before the first frame and after the machine
    // has been taken away.
    const QImage& guestScreen() const { return m_screen; }

    QSize sizeHint() const override;

signals:
    // A changed frame of the guest's screen has been received and scheduled for painting.
    void guestScreenChanged();

protected:
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Where the scaled screen is drawn inside the view.
    QRect screenRect() const;
    // A view position in guest screen pixels, or nothing outside the screen or without one.
    std::optional<QPointF> guestPoint(const QPointF& position) const;
    void sendKey(QKeyEvent* event, bool down);
    void sendPointer(GuestPointerEvent::Action action, const QPointF& position, Qt::MouseButton button);
    void requestFrame();
    // Asks the guest for a display in the view's shape when the screen has another; a picture
    // that arrives asks once per screen size and wish, so a guest that keeps its size is not
    // asked again and again, while a resize that settled always asks.
    void followWithDisplay(bool resizeSettled);
    void retryLater();
    void updateRefresh();
    // The display has the view's shape, or the guest answered it keeps its own.
    void endReshape();

    std::shared_ptr<VirtualMachine> m_virtualMachine;
    // The pictures of that machine's screen; none without a machine.
    std::optional<GuestScreenCapture> m_capture;
    // Identifies the machine a frame was asked for, so that a late frame of an earlier machine
    // is dropped.
    std::shared_ptr<int> m_generation = std::make_shared<int>(0);
    bool m_capturesSystemKeys = true;
    bool m_automaticallyReconfiguresDisplay = false;
    bool m_frameRequested = false;
    // Runs while the machine does not run or its screen could not be read.
    int m_retryTimer = 0;
    // Runs from a resize until the view's size has held still for a moment.
    int m_resizeSettleTimer = 0;
    // The screen size and the display asked for at the last request, until the screen has it.
    std::optional<std::pair<QSize, QSize>> m_displayAsked;
    // From a resize until the display has the view's shape or the guest kept its own: the
    // picture shown is drawn in the shape the display is taking.
    bool m_reshaping = false;
    // Counts resizes and requests for a display, so that the answer to a request that a later
    // resize overtook is not taken for the answer to the latest one.
    int m_reshapeRequest = 0;
    // The guest has taken the display last asked for: the next picture requested shows it.
    bool m_reshapeTaken = false;
    QImage m_screen;
};

}  // namespace pelko::platform
