/*
 * Builds the channels' errors through one factory per kind. Each factory sets the kind, then any
 * payload, and calls describe() last, because the text is made once from those fields and what()
 * only hands out a pointer to it.
 */
#include "helper/guest/AsyncVSockIOError.h"

#include <cstring>

namespace pelko::helper {

// With 8 bytes expected and 3 received the text is "eofBeforeExpected expected=8 received=3".
AsyncVSockIOError AsyncVSockIOError::eofBeforeExpected(std::int64_t expected, std::int64_t received) {
    AsyncVSockIOError error(Kind::eofBeforeExpected);
    error.m_expected = expected;
    error.m_received = received;
    error.describe();
    return error;
}

// The error number comes in by value, so the caller's errno may change afterwards without
// affecting the error.
AsyncVSockIOError AsyncVSockIOError::syscall(std::string op, std::int32_t errorNumber) {
    AsyncVSockIOError error(Kind::syscall);
    error.m_op = std::move(op);
    error.m_errorNumber = errorNumber;
    error.describe();
    return error;
}

AsyncVSockIOError AsyncVSockIOError::closed() {
    AsyncVSockIOError error(Kind::closed);
    error.describe();
    return error;
}

AsyncVSockIOError AsyncVSockIOError::interrupted() {
    AsyncVSockIOError error(Kind::interrupted);
    error.describe();
    return error;
}

AsyncVSockIOError AsyncVSockIOError::wouldBlock() {
    AsyncVSockIOError error(Kind::wouldBlock);
    error.describe();
    return error;
}

AsyncVSockIOError AsyncVSockIOError::cancelled() {
    AsyncVSockIOError error(Kind::cancelled);
    error.describe();
    return error;
}

// The switch has no default, so a compiler can warn when a new kind lacks its case; without one
// the description would stay empty.
void AsyncVSockIOError::describe() {
    switch (m_kind) {
        case Kind::eofBeforeExpected:
            m_description = "eofBeforeExpected expected=" + std::to_string(m_expected) +
                            " received=" + std::to_string(m_received);
            return;
        // A write that fails with EPIPE reads "syscall write failed: errno=32 (Broken pipe)" on
        // Linux.
        case Kind::syscall:
            m_description = "syscall " + m_op + " failed: errno=" + std::to_string(m_errorNumber) + " (" +
                            std::strerror(m_errorNumber) + ")";
            return;
        case Kind::closed:
            m_description = "closed";
            return;
        case Kind::interrupted:
            m_description = "interrupted";
            return;
        case Kind::wouldBlock:
            m_description = "wouldBlock";
            return;
        case Kind::cancelled:
            m_description = "cancelled";
            return;
    }
}

}  // namespace pelko::helper
