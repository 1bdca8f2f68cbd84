/*
 * Keeps one flag for the whole process behind a mutex and a condition variable; waiting threads
 * sleep until it is true.
 */
#include "peers/guest/GraphicsGate.h"

#include <condition_variable>
#include <mutex>

namespace pelko::guest {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
};

Gate& gate() {
    // Never destroyed: connection threads may still draw while the program ends.
    static Gate* instance = new Gate;
    return *instance;
}

}  // namespace

void GraphicsGate::close() {
    std::lock_guard lock(gate().mutex);
    gate().open = false;
}

void GraphicsGate::open() {
    {
        std::lock_guard lock(gate().mutex);
        gate().open = true;
    }
    gate().opened.notify_all();
}

void GraphicsGate::waitUntilOpen() {
    std::unique_lock lock(gate().mutex);
    // The predicate lets an open gate return at once and sends a thread woken without cause back
    // to sleep.
    gate().opened.wait(lock, [] { return gate().open; });
}

}  // namespace pelko::guest
