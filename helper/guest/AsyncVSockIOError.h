#pragma once
// The byte channels' one error. Callers tell the cases apart by kind; the description is the
// short form port forwarding prints ("syscall read failed: errno=104 (Connection reset by peer)").

#include <cstdint>
#include <exception>
#include <string>

namespace pelko::helper {

class AsyncVSockIOError : public std::exception {
public:
    enum class Kind { eofBeforeExpected, syscall, closed, interrupted, wouldBlock, cancelled };

    static AsyncVSockIOError eofBeforeExpected(std::int64_t expected, std::int64_t received);
    // `op` is "read", "write" or "shutdown".
    static AsyncVSockIOError syscall(std::string op, std::int32_t errorNumber);
    static AsyncVSockIOError closed();
    static AsyncVSockIOError interrupted();
    static AsyncVSockIOError wouldBlock();
    static AsyncVSockIOError cancelled();

    Kind kind() const { return m_kind; }
    // eofBeforeExpected's payload; 0 otherwise.
    std::int64_t expected() const { return m_expected; }
    std::int64_t received() const { return m_received; }
    // syscall's payload; empty and 0 otherwise.
    const std::string& op() const { return m_op; }
    std::int32_t errorNumber() const { return m_errorNumber; }

    const char* what() const noexcept override { return m_description.c_str(); }

    bool operator==(const AsyncVSockIOError& other) const {
        return m_kind == other.m_kind && m_expected == other.m_expected && m_received == other.m_received &&
               m_op == other.m_op && m_errorNumber == other.m_errorNumber;
    }

private:
    explicit AsyncVSockIOError(Kind kind) : m_kind(kind) {}
    void describe();

    Kind m_kind;
    std::int64_t m_expected = 0;
    std::int64_t m_received = 0;
    std::string m_op;
    std::int32_t m_errorNumber = 0;
    std::string m_description;
};

}  // namespace pelko::helper
