#pragma once
// Asks the kernel's socket diagnostics for the TCP sockets listening on one address: the kernel
// walks only its table of listening sockets, however many connections the host holds.

#include "platform/files/UniqueFd.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pelko::guest {

struct ListeningSocket {
    int port = 0;
    unsigned long inode = 0;
    bool operator==(const ListeningSocket&) const = default;
    auto operator<=>(const ListeningSocket&) const = default;
};

class ListenerQuery {
public:
    ListenerQuery() = default;
    ListenerQuery(const ListenerQuery&) = delete;
    ListenerQuery& operator=(const ListenerQuery&) = delete;

    // The IPv4 listeners bound exactly to the address, sorted by port; nothing when the kernel
    // does not answer (no socket diagnostics for TCP in this kernel, or the answer broke off).
    std::optional<std::vector<ListeningSocket>> listeners(std::uint32_t networkOrderAddress);

private:
    platform::UniqueFd m_socket;
    std::uint32_t m_sequence = 0;
};

}  // namespace pelko::guest
