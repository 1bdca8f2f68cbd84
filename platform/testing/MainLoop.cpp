/*
 * Polls the condition on the calling thread, handling pending Qt events for up to about 10 ms and
 * sleeping 1 ms between checks, so queued work can fulfil it.
 */
#include "platform/testing/MainLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace pelko::testing {

bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace pelko::testing
