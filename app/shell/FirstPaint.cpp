/*
 * Runs an action once after a window's first exposure, using an event filter that is a child of
 * the window, so that deleting the window early discards the action too.
 */
#include "app/shell/FirstPaint.h"

#include <QEvent>
#include <QWindow>

namespace pelko::app {

namespace {

class FirstPaintWatcher : public QObject {
public:
    FirstPaintWatcher(QWidget& window, std::function<void()> action)
        : QObject(&window), m_action(std::move(action)) {
        QWindow* handle = window.windowHandle();
        // With no native window yet, or one already exposed, there is no first exposure to wait
        // for, so the action is queued right away.
        if (!handle || handle->isExposed()) {
            runSoon();
            return;
        }
        m_handle = handle;
        handle->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt also sends Expose when a window stops being exposed, hence the second check.
        if (watched == m_handle && event->type() == QEvent::Expose && m_handle->isExposed()) {
            m_handle->removeEventFilter(this);
            runSoon();
        }
        // Letting the event through allows Qt to paint before the queued action runs.
        return false;
    }

private:
    void runSoon() {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The local copy stays valid even if the action deletes the window and this
                // watcher with it.
                const auto action = std::move(m_action);
                deleteLater();
                action();
            },
            Qt::QueuedConnection);
    }

    std::function<void()> m_action;
    QWindow* m_handle = nullptr;
};

}  // namespace

void afterFirstPaint(QWidget& window, std::function<void()> action) {
    new FirstPaintWatcher(window, std::move(action));
}

}  // namespace pelko::app
