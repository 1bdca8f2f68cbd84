#pragma once
// Test helpers for the link monitor: rtnetlink link messages written into a datagram socket pair,
// the way the kernel hands them to a monitor.

#include <linux/rtnetlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform::testing {

struct LinkMessage {
    std::uint16_t type = RTM_NEWLINK;
    std::string interfaceName;
    // IFF_UP, IFF_RUNNING, …
    unsigned flags = 0;
    // IF_OPER_UP, IF_OPER_DOWN, …; none leaves the attribute out.
    std::optional<std::uint8_t> operationalState;
};

// The messages as one datagram.
std::string encodeLinkMessages(const std::vector<LinkMessage>& messages);

class LinkMessageChannel {
public:
    // Throws when the pair cannot be made.
    LinkMessageChannel();
    ~LinkMessageChannel();
    LinkMessageChannel(const LinkMessageChannel&) = delete;
    LinkMessageChannel& operator=(const LinkMessageChannel&) = delete;

    // The end to give a monitor, which takes it over; once only.
    int takeMonitorEnd();
    // Writes the messages as one datagram; throws when it cannot.
    void send(const std::vector<LinkMessage>& messages) const;
    void sendBytes(const std::string& datagram) const;

private:
    int m_testEnd = -1;
    int m_monitorEnd = -1;
};

}  // namespace pelko::platform::testing
