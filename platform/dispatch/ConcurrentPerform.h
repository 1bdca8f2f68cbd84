#pragma once
// Runs one body for every index of a range on a few threads at once, the calling thread among
// them, and returns once every index ran: for many small independent blocking jobs (reading a
// thousand small files) whose results the caller needs before it goes on.

#include <cstddef>
#include <functional>

namespace pelko::platform {

// Calls `body(i)` once for each i in [0, iterations), each call on one of at most `maxThreads`
// threads (no more than the machine has cores). The first exception a call throws is thrown here
// once every call has ended; the indices not yet started are then skipped.
void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body,
                       std::size_t maxThreads = 8);

}  // namespace pelko::platform
