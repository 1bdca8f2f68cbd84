#pragma once
// The kernel's count of TCP sockets in its tables ("inuse" of /proc/net/sockstat): a socket that
// starts or stops listening moves it, and reading it costs a few microseconds however many
// sockets the host holds, where a walk of the listening table costs one visit per listener.

#include "platform/files/UniqueFd.h"

#include <optional>
#include <string_view>

namespace pelko::guest {

class TCPSocketCount {
public:
    TCPSocketCount() = default;
    TCPSocketCount(const TCPSocketCount&) = delete;
    TCPSocketCount& operator=(const TCPSocketCount&) = delete;

    // The count now; nothing when the kernel does not tell it.
    std::optional<long> read();

    // The "inuse" figure of the "TCP:" line of a sockstat text; nothing when it has none.
    static std::optional<long> parse(std::string_view sockstat);

private:
    platform::UniqueFd m_file;
};

}  // namespace pelko::guest
