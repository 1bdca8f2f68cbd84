#include "platform/dispatch/MainDispatchQueue.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <stdexcept>

namespace pelko::platform {

namespace {
// Set once an application has carried the main queue: a post that finds none after that comes
// from a background thread finishing while the process shuts down, and is dropped.
std::atomic<bool> applicationSeen{false};
}  // namespace

MainDispatchQueue::MainDispatchQueue() : DispatchQueue("pelko.main") {}

void MainDispatchQueue::async(Task task) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        if (applicationSeen.load())
            return;
        throw std::logic_error("the main queue needs a QCoreApplication");
    }
    applicationSeen.store(true);
    QMetaObject::invokeMethod(
        app,
        [this, task = std::move(task)] {
            CurrentQueueScope scope(this);
            runTask(task);
        },
        Qt::QueuedConnection);
}

bool MainDispatchQueue::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace pelko::platform
