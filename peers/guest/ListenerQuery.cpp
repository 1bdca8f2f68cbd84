// One dump request of listening TCP sockets over NETLINK_SOCK_DIAG, read to its end. A filter in
// the request (socket-diagnostics bytecode: "source address is A") has the kernel leave out every
// listener of the host but the guest's own, so the answer, and the cost of asking every few
// milliseconds, stay as small as the guest's listeners however many the host has.
#include "peers/guest/ListenerQuery.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelko::guest {

std::optional<std::vector<ListeningSocket>> ListenerQuery::listeners(std::uint32_t networkOrderAddress) {
    if (!m_socket)
        m_socket.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!m_socket)
        return std::nullopt;

    // The program: one source-address test that jumps to the end (keep) when it holds, and past
    // the end (leave out) when it does not.
    constexpr std::size_t filterSize = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + 4;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
        rtattr attribute;
        alignas(4) unsigned char filter[filterSize];
    } message{};
    static_assert(filterSize % 4 == 0 &&
                  sizeof(message) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + RTA_LENGTH(filterSize));
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++m_sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Listening only: the kernel then skips its table of connections altogether.
    message.request.idiag_states = 1U << TCP_LISTEN;
    message.attribute.rta_type = INET_DIAG_REQ_BYTECODE;
    message.attribute.rta_len = RTA_LENGTH(filterSize);
    const inet_diag_bc_op test{INET_DIAG_BC_S_COND, filterSize, filterSize + 4};
    inet_diag_hostcond condition{};
    condition.family = AF_INET;
    condition.prefix_len = 32;
    condition.port = -1;
    std::memcpy(message.filter, &test, sizeof test);
    std::memcpy(message.filter + sizeof test, &condition, sizeof condition);
    std::memcpy(message.filter + sizeof test + sizeof condition, &networkOrderAddress, 4);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_socket.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
        m_socket.reset();
        return std::nullopt;
    }

    std::vector<ListeningSocket> found;
    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        ssize_t size = 0;
        do
            size = ::recv(m_socket.get(), buffer, sizeof(buffer), 0);
        while (size < 0 && errno == EINTR);
        if (size <= 0)
            break;
        auto remaining = static_cast<int>(size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            // Late parts of an answer that an earlier call gave up on.
            if (header->nlmsg_seq != m_sequence)
                continue;
            if (header->nlmsg_type == NLMSG_DONE) {
                std::ranges::sort(found);
                return found;
            }
            if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (socket->idiag_state == TCP_LISTEN && socket->id.idiag_src[0] == networkOrderAddress)
                found.push_back({ntohs(socket->id.idiag_sport), socket->idiag_inode});
        }
    }
    // A reader cut off mid-answer would read its rest as the next answer: start afresh.
    m_socket.reset();
    return std::nullopt;
}

}  // namespace pelko::guest
