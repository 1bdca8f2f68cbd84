// One direction runs on a global queue, the other on the calling thread: a forwarded connection
// costs one extra thread, not two.
#include "helper/guest/PipeBidirectional.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"

#include <exception>
#include <mutex>

namespace pelko::helper {

namespace {

constexpr std::size_t chunkSize = 65536;

void pipeOneWay(SocketChannel& from, SocketChannel& to, TaskCancellation& task) {
    for (;;) {
        const auto data = from.read(chunkSize, &task);
        if (!data) {
            try {
                to.shutdownWrite();
            } catch (const AsyncVSockIOError& error) {
                if (error.kind() != AsyncVSockIOError::Kind::closed)
                    throw;
            }
            return;
        }
        to.writeAll(*data, &task);
    }
}

}  // namespace

void pipeBidirectional(SocketChannel& first, SocketChannel& second, TaskCancellation* task) {
    TaskCancellation group;
    TaskCancellation::Registration link;
    if (task)
        link = task->onCancel([&group] { group.cancel(); });

    std::mutex lock;
    std::exception_ptr firstError;
    const auto direction = [&](SocketChannel& from, SocketChannel& to) {
        try {
            pipeOneWay(from, to, group);
        } catch (...) {
            {
                std::lock_guard guard(lock);
                if (!firstError)
                    firstError = std::current_exception();
            }
            group.cancel();
        }
    };

    platform::DispatchSemaphore secondDone;
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([&] {
        direction(second, first);
        secondDone.signal();
    });
    direction(first, second);
    secondDone.wait();
    link = TaskCancellation::Registration();
    if (firstError)
        std::rethrow_exception(firstError);
}

}  // namespace pelko::helper
