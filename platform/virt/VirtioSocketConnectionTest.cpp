/*
 * Checks when a connection closes the descriptor it owns, by watching the other end of a
 * socketpair instead of the descriptor's number. Each step starts with a new pair, puts the near
 * end into a connection and then closes, moves or drops it, looking at the far end in between.
 * Whatever the step, the stream must have ended once the connection's scope is left.
 */
#include "platform/virt/VirtioSocketConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

using pelko::platform::VirtioSocketConnection;

namespace {

// A socketpair whose far end tells whether the near end is still open.
struct StreamPair {
    StreamPair() {
        std::array<int, 2> fds{};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
        nearEnd = fds[0];
        farEnd = fds[1];
    }
    // The near end is left to the connection under test; closing it here as well could hit a
    // reused descriptor number.
    ~StreamPair() { ::close(farEnd); }
    bool nearEndClosed() const {
        char byte = 0;
        // recv gives 0 at the end of the stream, once the near end is closed. While it is open and
        // silent, MSG_DONTWAIT makes recv give -1 instead of blocking.
        return ::recv(farEnd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    int nearEnd = -1;
    int farEnd = -1;
};

}  // namespace

TEST(VirtioSocketConnection, OwnsItsDescriptor) {
    enum class Step { destroy, close, closeTwice, moveConstruct, moveAssignOverOpen, selfMoveAssign };
    for (const auto step : {Step::destroy, Step::close, Step::closeTwice, Step::moveConstruct,
                            Step::moveAssignOverOpen, Step::selfMoveAssign}) {
        SCOPED_TRACE(static_cast<int>(step));
        StreamPair pair;
        {
            std::optional<VirtioSocketConnection> connection(std::in_place, pair.nearEnd);
            EXPECT_EQ(connection->fileDescriptor(), pair.nearEnd);
            switch (step) {
                case Step::destroy:
                    connection.reset();
                    break;
                case Step::close:
                case Step::closeTwice:
                    connection->close();
                    EXPECT_EQ(connection->fileDescriptor(), -1);
                    EXPECT_TRUE(pair.nearEndClosed());
                    if (step == Step::closeTwice)
                        connection->close();
                    break;
                case Step::moveConstruct: {
                    VirtioSocketConnection moved(std::move(*connection));
                    EXPECT_EQ(connection->fileDescriptor(), -1);
                    EXPECT_EQ(moved.fileDescriptor(), pair.nearEnd);
                    // The emptied source goes first; the stream must outlast it, as `moved` now
                    // holds the descriptor.
                    connection.reset();
                    EXPECT_FALSE(pair.nearEndClosed());
                    break;
                }
                case Step::moveAssignOverOpen: {
                    StreamPair other;
                    VirtioSocketConnection target(other.nearEnd);
                    target = std::move(*connection);
                    // The assignment closes what the target held before, not what it takes over.
                    EXPECT_TRUE(other.nearEndClosed());
                    EXPECT_FALSE(pair.nearEndClosed());
                    EXPECT_EQ(target.fileDescriptor(), pair.nearEnd);
                    break;
                }
                case Step::selfMoveAssign: {
                    auto& self = *connection;
                    self = std::move(*connection);
                    EXPECT_FALSE(pair.nearEndClosed());
                    break;
                }
            }
        }
        EXPECT_TRUE(pair.nearEndClosed());
    }
}
