#pragma once
// The display of a machine: shows the guest's screen, scaled to fit and refreshed while the view
// is visible and the machine runs, and passes keyboard and pointer input to the guest. Main
// thread only, like every widget.

#include "platform/virt/VirtualMachine.h"

#include <QImage>
#include <QWidget>

#include <chrono>
#include <memory>

namespace pelko::platform {

class VirtualMachineView : public QWidget {
    Q_OBJECT

public:
    // How often a visible view looks for a running guest whose screen it cannot get.
    static constexpr int refreshIntervalMilliseconds = 100;
    // How long a request for the screen waits for a change: the guest answers at once when its
    // screen changes, so an idle one costs a request this often.
    static constexpr std::chrono::milliseconds changeWait{2000};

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

    // Whether the guest's display should follow the view's size. The simulated guest's display
    // keeps the size the machine was configured with, so the view scales it either way.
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

private:
    // Where the scaled screen is drawn inside the view.
    QRect screenRect() const;
    // A view position in guest screen pixels, or nothing outside the screen or without one.
    std::optional<QPointF> guestPoint(const QPointF& position) const;
    void sendKey(QKeyEvent* event, bool down);
    void sendPointer(GuestPointerEvent::Action action, const QPointF& position, Qt::MouseButton button);
    void requestFrame();
    void retryLater();
    void updateRefresh();

    std::shared_ptr<VirtualMachine> m_virtualMachine;
    // Identifies the machine a frame was asked for, so that a late frame of an earlier machine
    // is dropped.
    std::shared_ptr<int> m_generation = std::make_shared<int>(0);
    bool m_capturesSystemKeys = true;
    bool m_automaticallyReconfiguresDisplay = false;
    bool m_frameRequested = false;
    // Runs while the machine does not run or its screen could not be read.
    int m_retryTimer = 0;
    QImage m_screen;
};

}  // namespace pelko::platform
