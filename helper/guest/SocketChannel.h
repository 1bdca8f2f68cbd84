#pragma once
// A byte channel over a stream socket. Calls block the calling (background) task until they are
// done; a task given as `task` ends them early when it is cancelled, as each implementation says.
// Failures are AsyncVSockIOError.

#include "helper/guest/TaskCancellation.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::helper {

class SocketChannel {
public:
    virtual ~SocketChannel();

    // At most maxBytes (at least 1) bytes; nothing at end of stream.
    std::optional<std::string> read(std::size_t maxBytes, TaskCancellation* task = nullptr) {
        return readSome(maxBytes, task);
    }
    // Returns once every byte is written. Empty data returns at once, even on a closed channel.
    void writeAll(std::string_view data, TaskCancellation* task = nullptr) {
        if (!data.empty())
            writeEvery(data, task);
    }
    // Half-closes the sending side; reading stays possible.
    virtual void shutdownWrite() = 0;
    // Ends the channel: every later call fails with `closed`. Idempotent; cannot fail.
    virtual void close() noexcept = 0;

    // Exactly count bytes, read as they come; eofBeforeExpected when the stream ends first.
    std::string readExactly(std::size_t count, TaskCancellation* task = nullptr);

protected:
    SocketChannel() = default;
    virtual std::optional<std::string> readSome(std::size_t maxBytes, TaskCancellation* task) = 0;
    virtual void writeEvery(std::string_view data, TaskCancellation* task) = 0;
};

}  // namespace pelko::helper
