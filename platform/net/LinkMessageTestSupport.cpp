// Link messages in the kernel's layout: header, interface info, then the name and operational
// state attributes, each aligned as rtnetlink aligns them.
#include "platform/net/LinkMessageTestSupport.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace pelko::platform::testing {

namespace {

// RTA_LENGTH counts the attribute header and the data and goes into rta_len; RTA_SPACE rounds that
// up to four bytes and is what the message grows by. The name "eth7" with its terminator is 5
// bytes of data: rta_len is 9, the message grows by 12, and the last three bytes stay zero.
void appendAttribute(std::string& message, std::uint16_t type, const void* data, std::size_t size) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::string bytes(RTA_SPACE(size), '\0');
    std::memcpy(bytes.data(), &attribute, sizeof(attribute));
    std::memcpy(bytes.data() + RTA_LENGTH(0), data, size);
    message += bytes;
}

}  // namespace

std::string encodeLinkMessages(const std::vector<LinkMessage>& messages) {
    std::string datagram;
    for (const auto& link : messages) {
        std::string message(NLMSG_LENGTH(sizeof(ifinfomsg)), '\0');
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = 7;
        info.ifi_flags = link.flags;
        std::memcpy(message.data() + NLMSG_HDRLEN, &info, sizeof(info));
        message.resize(NLMSG_ALIGN(message.size()), '\0');
        appendAttribute(message, IFLA_IFNAME, link.interfaceName.c_str(), link.interfaceName.size() + 1);
        if (link.operationalState)
            appendAttribute(message, IFLA_OPERSTATE, &*link.operationalState, 1);
        // Filled in last, because nlmsg_len has to count the attributes appended above; the
        // message began with zeroed room for this header. The size is already aligned here, so the
        // next message starts where NLMSG_NEXT looks for it.
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(message.size());
        header.nlmsg_type = link.type;
        std::memcpy(message.data(), &header, sizeof(header));
        datagram += message;
    }
    return datagram;
}

LinkMessageChannel::LinkMessageChannel() {
    int pair[2];
    // A sequenced-packet pair keeps message boundaries, so one send is read as one datagram.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    m_testEnd = pair[0];
    m_monitorEnd = pair[1];
}

LinkMessageChannel::~LinkMessageChannel() {
    ::close(m_testEnd);
    // An end that was taken belongs to its taker and must not be closed here.
    if (m_monitorEnd >= 0)
        ::close(m_monitorEnd);
}

int LinkMessageChannel::takeMonitorEnd() {
    if (m_monitorEnd < 0)
        throw std::logic_error("The monitor's end was taken already.");
    const int end = m_monitorEnd;
    m_monitorEnd = -1;
    return end;
}

void LinkMessageChannel::send(const std::vector<LinkMessage>& messages) const {
    sendBytes(encodeLinkMessages(messages));
}

void LinkMessageChannel::sendBytes(const std::string& datagram) const {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, thrown below, where a
    // SIGPIPE would end the test process.
    if (::send(m_testEnd, datagram.data(), datagram.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(datagram.size()))
        throw std::system_error(errno, std::generic_category(), "send");
}

}  // namespace pelko::platform::testing
