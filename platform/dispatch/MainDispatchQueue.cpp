#include "platform/dispatch/MainDispatchQueue.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <stdexcept>

namespace pelko::platform {

MainDispatchQueue::MainDispatchQueue() : DispatchQueue("pelko.main") {}

void MainDispatchQueue::async(Task task) {
    auto* app = QCoreApplication::instance();
    if (!app)
        throw std::logic_error("the main queue needs a QCoreApplication");
    QMetaObject::invokeMethod(
        app,
        [this, task = std::move(task)] {
            CurrentQueueScope scope(this);
            try {
                task();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "dispatch: task on the main queue threw: %s\n", error.what());
            }
        },
        Qt::QueuedConnection);
}

bool MainDispatchQueue::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace pelko::platform
