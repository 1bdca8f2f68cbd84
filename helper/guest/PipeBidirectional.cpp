// Each direction copies through the channels' own reads and writes; cancelling the group ends both.
#include "helper/guest/PipeBidirectional.h"

#include "helper/guest/AsyncVSockIOError.h"
#include "helper/guest/BothWays.h"

namespace pelko::helper {

namespace {

constexpr std::size_t chunkSize = 65536;

// The next read waits until the last piece is fully written, so a slow receiver holds back its
// sender and each direction keeps at most one chunk in memory.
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
    // Declared after group and so destroyed before it, as the callback refers to group.
    TaskCancellation::Registration link;
    if (task)
        link = task->onCancel([&group] { group.cancel(); });

    // Both directions wait on the same group, so cancelling it wakes whichever one is still
    // blocked.
    runBothWays([&] { pipeOneWay(first, second, group); }, [&] { pipeOneWay(second, first, group); },
                [&] { group.cancel(); });
}

}  // namespace pelko::helper
