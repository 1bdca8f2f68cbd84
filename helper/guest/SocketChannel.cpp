/*
 * Builds the exact-length read on top of read, which may return fewer bytes than asked.
 */
#include "helper/guest/SocketChannel.h"

#include "helper/guest/AsyncVSockIOError.h"

namespace pelko::helper {

SocketChannel::~SocketChannel() = default;

std::string SocketChannel::readExactly(std::size_t count, TaskCancellation* task) {
    std::string bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        // Asks only for the remainder, leaving later bytes in the stream: after 3 of 8, it
        // requests 5.
        const auto piece = read(count - bytes.size(), task);
        if (!piece)
            throw AsyncVSockIOError::eofBeforeExpected(static_cast<std::int64_t>(count),
                                                       static_cast<std::int64_t>(bytes.size()));
        bytes += *piece;
    }
    return bytes;
}

}  // namespace pelko::helper
